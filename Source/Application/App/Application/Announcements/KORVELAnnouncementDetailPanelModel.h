#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELAnnouncements/AnnouncementItem.h"
#include "KORVELAnnouncements/AnnouncementMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// A decoded picture ready to draw; the view makes it from thumbnail bytes and reads it back.
struct AnnouncementDisplayImage {
    virtual ~AnnouncementDisplayImage() = default;
};

// What the media area of one announcement shows. Images are equal when they are the same object.
struct AnnouncementDetailMedia {
    enum class Kind { none, placeholder, image, video, failed };
    Kind kind = Kind::none;
    // For a placeholder: "image" or "video", the media's alternative text, and a progress while a
    // load runs (0) or none while nothing is loaded.
    std::string placeholderKind;
    std::optional<std::string> altText;
    std::optional<double> progress;
    std::shared_ptr<const AnnouncementDisplayImage> image;
    std::filesystem::path videoFile;

    static AnnouncementDetailMedia none() { return {}; }
    static AnnouncementDetailMedia failed() { return of(Kind::failed); }
    static AnnouncementDetailMedia placeholder(std::string kind, std::optional<std::string> altText, std::optional<double> progress) {
        AnnouncementDetailMedia media = of(Kind::placeholder);
        media.placeholderKind = std::move(kind);
        media.altText = std::move(altText);
        media.progress = progress;
        return media;
    }
    static AnnouncementDetailMedia picture(std::shared_ptr<const AnnouncementDisplayImage> image) {
        AnnouncementDetailMedia media = of(Kind::image);
        media.image = std::move(image);
        return media;
    }
    static AnnouncementDetailMedia video(std::filesystem::path file) {
        AnnouncementDetailMedia media = of(Kind::video);
        media.videoFile = std::move(file);
        return media;
    }

    friend bool operator==(const AnnouncementDetailMedia&, const AnnouncementDetailMedia&) = default;

private:
    static AnnouncementDetailMedia of(Kind kind) {
        AnnouncementDetailMedia media;
        media.kind = kind;
        return media;
    }
};

// The decisions behind the panel that shows one announcement in the announcements window: it
// marks the announcement shown and then read once it is on screen in a visible window, loads its
// image then (its video only when asked), one load at a time, and drops every result that arrives
// after the load was cancelled, replaced or made stale by a new media generation of the
// coordinator, so such a load never shows `failed`. Links open only as HTTPS with a host and no
// user information, written again from their parsed parts.
//
// Main thread only (the coordinator's executor); the coordinator must outlive the model. The load
// it runs holds the model weakly and is cancelled when the model goes.
class KORVELAnnouncementDetailPanelModel final {
public:
    // The picture made from thumbnail bytes; none when the bytes are no picture.
    using ImageMaker = std::function<std::shared_ptr<const AnnouncementDisplayImage>(const std::string& bytes)>;
    // The bounded thumbnail of the verified file of an image.
    using Thumbnailer = std::function<Task<std::string>(std::filesystem::path, AnnouncementMedia)>;
    // Opens a checked link in the user's browser.
    using LinkOpener = std::function<void(const std::string& url)>;

    struct Services {
        ImageMaker makeImage;
        LinkOpener openLink;
        // None: the shared announcement image decoder.
        Thumbnailer thumbnail;
    };

    KORVELAnnouncementDetailPanelModel(KORVELAnnouncementCoordinator& coordinator, AnnouncementItem item, bool isPresented, Services services);
    ~KORVELAnnouncementDetailPanelModel();
    KORVELAnnouncementDetailPanelModel(const KORVELAnnouncementDetailPanelModel&) = delete;
    KORVELAnnouncementDetailPanelModel& operator=(const KORVELAnnouncementDetailPanelModel&) = delete;

    ObservationRegistrar registrar;
    // The loaded or loading media; `none` until a load starts and after every cancel.
    Observed<AnnouncementDetailMedia> media{registrar, "media"};

    const AnnouncementItem& item() const { return item_; }
    bool isPresented() const { return isPresented_; }
    bool isLoading() const { return mediaTask_.has_value(); }
    // `media`, or while it is `none` the placeholder of the item's image, else of its video.
    AnnouncementDetailMedia displayedMedia() const;

    // The panel came on screen: marks it shown and read and loads the image when presented.
    void appeared();
    // The panel left the screen: cancels the media.
    void disappeared();
    // The window became visible (as on appearing) or stopped being visible (cancels the media).
    void setPresented(bool presented);

    // What the panel view's outlets do. The loaders do nothing for an item without that media.
    void loadImage();
    void loadVideo();
    void toggleSuppressed(bool suppressed);
    void openLink(std::string_view url);
    // Forgets the media and makes every load in flight stale.
    void cancelMedia();

    // The text to open for `url`: scheme "https" in any case, a host, no user name or password;
    // written again from the parsed parts. None otherwise.
    static std::optional<std::string> openableLink(std::string_view url);

private:
    using Lifetime = std::shared_ptr<KORVELAnnouncementDetailPanelModel*>;
    using Weak = std::weak_ptr<KORVELAnnouncementDetailPanelModel*>;

    void showAndRead();
    void loadMedia(const AnnouncementMedia& media, bool isVideo);
    static Task<void> runLoad(Weak weak, AnnouncementMedia media, bool isVideo, UUID token, std::int64_t generation);
    void mediaGenerationHeard();

    KORVELAnnouncementCoordinator& coordinator_;
    AnnouncementItem item_;
    bool isPresented_;
    Services services_;
    std::optional<std::stop_source> mediaTask_;
    UUID mediaToken_ = UUID::random();
    // The coordinator's media generation last seen; a change cancels the media.
    std::int64_t notedGeneration_;
    ObservationRegistrar::Subscription generationWatch_;
    // Last: the load tests it before touching the model.
    Lifetime lifetime_;
};

}  // namespace korvel
