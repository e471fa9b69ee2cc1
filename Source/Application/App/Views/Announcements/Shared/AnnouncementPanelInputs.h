#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace korvel {

// How one announcement stands for this user while it is shown: read, hidden ("suppressed"),
// expired, and its place in the sequence being paged through (shown unchanged).
struct AnnouncementPresentationState {
    bool isRead = false;
    bool isSuppressed = false;
    bool isExpired = false;
    int position = 1;
    int total = 1;

    friend bool operator==(const AnnouncementPresentationState&, const AnnouncementPresentationState&) = default;
};

// What the media area of the panel shows. Equal when the case and its values are; images are
// equal when they are the same image (`QImage::cacheKey`), videos when their file paths are.
struct AnnouncementMediaPresentation {
    // Media exists but is not ready: kind "video" gives the video placeholder, any other kind the
    // image placeholder; a progress (0 to 1) means a download runs.
    struct Placeholder {
        QString kind;
        std::optional<QString> altText;
        std::optional<double> progress;
        friend bool operator==(const Placeholder&, const Placeholder&) = default;
    };
    struct Image {
        QImage image;
        friend bool operator==(const Image& a, const Image& b) { return a.image.cacheKey() == b.image.cacheKey(); }
    };
    struct Video {
        QString filePath;
        friend bool operator==(const Video&, const Video&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct Failed {
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<None, Placeholder, Image, Video, Failed> value;

    static AnnouncementMediaPresentation none() { return {None{}}; }
    static AnnouncementMediaPresentation failed() { return {Failed{}}; }
    static AnnouncementMediaPresentation placeholder(QString kind, std::optional<QString> altText = std::nullopt,
                                                     std::optional<double> progress = std::nullopt) {
        return {Placeholder{std::move(kind), std::move(altText), progress}};
    }
    static AnnouncementMediaPresentation image(QImage image) { return {Image{std::move(image)}}; }
    static AnnouncementMediaPresentation video(QString filePath) { return {Video{std::move(filePath)}}; }

    friend bool operator==(const AnnouncementMediaPresentation&, const AnnouncementMediaPresentation&) = default;
};

// The panel's outlets, all called on the main thread. An empty function stands for an absent
// action: absent paging disables its button, absent loaders hide "Load Image" and "Retry" and
// disable the video placeholder.
struct AnnouncementPanelActions {
    std::function<void(bool)> toggleSuppressed;
    std::function<void(const QString& url)> openLink;
    std::function<void()> previous;
    std::function<void()> next;
    std::function<void()> done;
    std::function<void()> loadVideo;
    std::function<void()> loadImage;
};

}  // namespace korvel
