/*
 * Drives the media area and the shown and read marks of one announcement. Becoming visible leads
 * to showAndRead, which marks the item and starts its image load; loadMedia publishes a
 * placeholder and detaches runLoad, which fetches the file and publishes the result. Each load
 * carries a token and the coordinator's media generation, and its result counts only while both
 * still match. cancelMedia replaces the token, so a load that does not stop at once still finds
 * itself out of date.
 */
#include "Application/Announcements/KORVELAnnouncementDetailPanelModel.h"

#include <utility>

#include "Announcements/KORVELAnnouncementImageDecoder.h"
#include "KORVELAnnouncements/AnnouncementURL.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel {

KORVELAnnouncementDetailPanelModel::KORVELAnnouncementDetailPanelModel(KORVELAnnouncementCoordinator& coordinator, AnnouncementItem item,
                                                                       bool isPresented, Services services)
    : registrar(coordinator.registrar.executor()),
      coordinator_(coordinator),
      item_(std::move(item)),
      isPresented_(isPresented),
      services_(std::move(services)),
      notedGeneration_(coordinator.mediaGeneration()),
      lifetime_(std::make_shared<KORVELAnnouncementDetailPanelModel*>(this)) {
    if (!services_.thumbnail) {
        services_.thumbnail = [](std::filesystem::path path, AnnouncementMedia media) {
            return KORVELAnnouncementImageDecoder::shared().thumbnailData(std::move(path), std::move(media));
        };
    }
    generationWatch_ = coordinator_.registrar.observe(coordinator_.mediaGeneration.name(), [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) mediaGenerationHeard();
    });
}

KORVELAnnouncementDetailPanelModel::~KORVELAnnouncementDetailPanelModel() {
    // Expires the weak pointer held by a running load, so that a load resuming later finds no
    // model and ends. The stop request below only asks it to finish early.
    lifetime_.reset();
    if (mediaTask_) mediaTask_->request_stop();
}

// An item with both an image and a video gets the image's placeholder. A failed load is returned
// as `failed`, not covered by a placeholder.
AnnouncementDetailMedia KORVELAnnouncementDetailPanelModel::displayedMedia() const {
    const AnnouncementDetailMedia& current = media();
    if (current.kind != AnnouncementDetailMedia::Kind::none) return current;
    if (item_.image) return AnnouncementDetailMedia::placeholder("image", item_.image->altText, std::nullopt);
    if (item_.video) return AnnouncementDetailMedia::placeholder("video", item_.video->altText, std::nullopt);
    return AnnouncementDetailMedia::none();
}

// While the window is hidden nothing is marked or loaded; setPresented(true) does it later.
void KORVELAnnouncementDetailPanelModel::appeared() {
    if (isPresented_) showAndRead();
}

void KORVELAnnouncementDetailPanelModel::disappeared() { cancelMedia(); }

void KORVELAnnouncementDetailPanelModel::setPresented(bool presented) {
    if (presented == isPresented_) return;
    isPresented_ = presented;
    if (presented) {
        showAndRead();
    } else {
        cancelMedia();
    }
}

void KORVELAnnouncementDetailPanelModel::showAndRead() {
    coordinator_.markShown(item_.identity);
    coordinator_.setRead(item_.identity, true);
    if (item_.image) loadMedia(*item_.image, false);
}

void KORVELAnnouncementDetailPanelModel::loadImage() {
    if (item_.image) loadMedia(*item_.image, false);
}

void KORVELAnnouncementDetailPanelModel::loadVideo() {
    if (item_.video) loadMedia(*item_.video, true);
}

void KORVELAnnouncementDetailPanelModel::toggleSuppressed(bool suppressed) { coordinator_.setSuppressed(item_.identity, suppressed); }

std::optional<std::string> KORVELAnnouncementDetailPanelModel::openableLink(std::string_view url) {
    const std::optional<AnnouncementURL> parsed = AnnouncementURL::parse(url);
    if (!parsed || !parsed->isHTTPSWithoutCredentials()) return std::nullopt;
    return parsed->serialized();
}

void KORVELAnnouncementDetailPanelModel::openLink(std::string_view url) {
    if (const std::optional<std::string> link = openableLink(url); link && services_.openLink) services_.openLink(*link);
}

void KORVELAnnouncementDetailPanelModel::cancelMedia() {
    mediaToken_ = UUID::random();
    if (mediaTask_) {
        mediaTask_->request_stop();
        mediaTask_.reset();
    }
    // Set after the token is replaced and the task cleared, so whoever reacts to `none` already
    // finds isLoading() false and can start a new load.
    media.set(AnnouncementDetailMedia::none());
}

void KORVELAnnouncementDetailPanelModel::mediaGenerationHeard() {
    const std::int64_t generation = coordinator_.mediaGeneration();
    // A notice without a new value is ignored, so it does not throw away media already loaded.
    if (generation == notedGeneration_) return;
    notedGeneration_ = generation;
    cancelMedia();
}

void KORVELAnnouncementDetailPanelModel::loadMedia(const AnnouncementMedia& loading, bool isVideo) {
    const AnnouncementDetailMedia::Kind kind = media().kind;
    // Refuses while hidden, while a load runs and once an image or video is loaded. `failed` is
    // not refused, so a further call tries again.
    if (!isPresented_ || mediaTask_ || kind == AnnouncementDetailMedia::Kind::image || kind == AnnouncementDetailMedia::Kind::video) return;
    const UUID token = UUID::random();
    const std::int64_t generation = coordinator_.mediaGeneration();
    mediaToken_ = token;
    media.set(AnnouncementDetailMedia::placeholder(isVideo ? "video" : "image", loading.altText, 0.0));
    // Filled before the load is detached, because runLoad clears it at its end and isLoading()
    // reads it.
    std::stop_source& stop = mediaTask_.emplace();
    detach(coordinator_.registrar.executor(), runLoad(lifetime_, loading, isVideo, token, generation), stop.get_token());
}

// Static, with its arguments taken by value: the coroutine keeps its own copies across the awaits
// and reaches the model only through `weak`.
Task<void> KORVELAnnouncementDetailPanelModel::runLoad(Weak weak, AnnouncementMedia loading, bool isVideo, UUID token, std::int64_t generation) {
    const std::stop_token stop = co_await currentStopToken();
    // Stays `failed` unless a step below succeeds: an exception, an absent image maker or bytes
    // that make no picture all leave it so.
    AnnouncementDetailMedia result = AnnouncementDetailMedia::failed();
    try {
        // The model may go during an await: it is looked up again after each one, never held.
        std::optional<Task<std::filesystem::path>> located;
        // Locking keeps alive only the shared cell with the model's address, not the model itself.
        // A pointer locked before an await could therefore lead to a destroyed model afterwards,
        // which is why each lock is used up before the next await.
        if (const auto self = weak.lock()) located.emplace((*self)->coordinator_.mediaURL(loading));
        if (!located) co_return;
        std::filesystem::path file = co_await std::move(*located);
        if (!stop.stop_requested()) {
            if (isVideo) {
                result = AnnouncementDetailMedia::video(std::move(file));
            } else {
                std::optional<Task<std::string>> thumbnail;
                if (const auto self = weak.lock()) thumbnail.emplace((*self)->services_.thumbnail(std::move(file), loading));
                if (!thumbnail) co_return;
                const std::string bytes = co_await std::move(*thumbnail);
                const auto self = weak.lock();
                if (self && !stop.stop_requested() && (*self)->services_.makeImage) {
                    if (auto image = (*self)->services_.makeImage(bytes)) result = AnnouncementDetailMedia::picture(std::move(image));
                }
            }
        }
    } catch (...) {
        // Every failure shows as `failed`; a cancelled or stale one is dropped below.
    }
    const auto self = weak.lock();
    if (!self) co_return;
    KORVELAnnouncementDetailPanelModel& model = **self;
    // Example: load A has token 1, a cancel sets token 2 and load B sets token 3. When A ends
    // late, its token differs, so it changes neither `media` nor mediaTask_, which now belongs to
    // B.
    if (!stop.stop_requested() && model.mediaToken_ == token && model.coordinator_.mediaGeneration() == generation) model.media.set(std::move(result));
    // Tests the token alone, so a load dropped only for its generation still frees the slot that
    // loadMedia checks.
    if (model.mediaToken_ == token) model.mediaTask_.reset();
}

}  // namespace korvel
