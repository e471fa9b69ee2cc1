/*
 * Keeps a tree of layers with their model values and keyed animations, and computes what they
 * present at an instant. Setters store a value and, if it differs, call changed, which notifies
 * this layer and those above it. The presenting methods take the instant as an argument and lay
 * the running animations over the model values without altering either. Ended entries may stay in
 * animations_ until insert or removeFinishedAnimations drops them, so readers test for the end
 * themselves.
 */
#include "Views/Companion/CompanionLayer.h"

#include <algorithm>
#include <cmath>

#include "Views/Companion/CompanionMediaTime.h"

namespace korvel {

namespace {

// Reports whether the field changed, so that setting an equal value calls no handler.
template <typename T>
bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

}  // namespace

CompanionLayer::CompanionLayer(Executor& clock, std::string name) : clock_(clock), name_(std::move(name)) {}

// Sublayers can outlive this layer through other shared pointers, so their raw back pointers must
// be cleared.
CompanionLayer::~CompanionLayer() {
    for (const auto& layer : sublayers_) layer->superlayer_ = nullptr;
}

std::shared_ptr<CompanionLayer> CompanionLayer::make(Executor& clock, std::string name) {
    return std::make_shared<CompanionLayer>(clock, std::move(name));
}

void CompanionLayer::setName(std::string name) { name_ = std::move(name); }

// Compares pointers: another image object counts as a change even if its pixels are equal.
void CompanionLayer::setContents(CompanionLayerImage contents) {
    if (assign(contents_, std::move(contents))) changed();
}

void CompanionLayer::setContentsRect(const CompanionUnitRect& rect) {
    if (assign(contentsRect_, rect)) changed();
}

void CompanionLayer::setText(std::optional<CompanionLayerText> text) {
    if (assign(text_, std::move(text))) changed();
}

void CompanionLayer::setBounds(const QRectF& bounds) {
    if (assign(bounds_, bounds)) changed();
}

void CompanionLayer::setPosition(const QPointF& position) {
    if (assign(position_, position)) changed();
}

void CompanionLayer::setAnchorPoint(const QPointF& anchorPoint) {
    if (assign(anchorPoint_, anchorPoint)) changed();
}

void CompanionLayer::setTransform(const QTransform& transform) {
    if (assign(transform_, transform)) changed();
}

void CompanionLayer::setHidden(bool hidden) {
    if (assign(hidden_, hidden)) changed();
}

void CompanionLayer::setFrame(const QRectF& frame) {
    const bool resized = assign(bounds_, QRectF(bounds_.topLeft(), frame.size()));
    // With the anchor at 0.5, 0.5, a frame of (10, 20, 40, 30) gives the position (30, 35).
    const QPointF position(frame.x() + anchorPoint_.x() * frame.width(), frame.y() + anchorPoint_.y() * frame.height());
    // The assignment stands first because || would skip it after a resize. Size and position
    // together cause one notification.
    if (assign(position_, position) || resized) changed();
}

void CompanionLayer::addSublayer(std::shared_ptr<CompanionLayer> layer) {
    if (layer == nullptr) return;
    // Walking up from this layer finds both the layer itself and its ancestors; linking one of
    // them below would close a loop that changed would never leave.
    for (const CompanionLayer* above = this; above != nullptr; above = above->superlayer_) {
        if (above == layer.get()) return;
    }
    // Detaching first keeps a layer in one list at most. A layer that is already a sublayer here
    // moves to the end, and so to the top.
    layer->removeFromSuperlayer();
    layer->superlayer_ = this;
    sublayers_.push_back(std::move(layer));
    changed();
}

void CompanionLayer::removeFromSuperlayer() {
    CompanionLayer* superlayer = superlayer_;
    if (superlayer == nullptr) return;
    auto& siblings = superlayer->sublayers_;
    // The result is dereferenced untested: a layer with a superlayer_ has to be in that
    // superlayer's list, so the two are always updated together.
    const auto found = std::find_if(siblings.begin(), siblings.end(), [this](const auto& layer) { return layer.get() == this; });
    // The superlayer may hold the last reference to this layer: keep it alive to the end.
    const std::shared_ptr<CompanionLayer> self = *found;
    siblings.erase(found);
    superlayer_ = nullptr;
    // Called once both links are gone, so handlers see the finished tree. The walk starts at the
    // former superlayer, and the detached layer's own handler is not called.
    superlayer->changed();
}

void CompanionLayer::removeAllSublayers() {
    if (sublayers_.empty()) return;
    // Must precede the clear, which may destroy the layers.
    for (const auto& layer : sublayers_) layer->superlayer_ = nullptr;
    sublayers_.clear();
    changed();
}

void CompanionLayer::setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }

void CompanionLayer::changed() {
    // Handlers run synchronously during the walk, and superlayer_ is read after each returns, so a
    // handler must not destroy the layer it was called for.
    for (CompanionLayer* layer = this; layer != nullptr; layer = layer->superlayer_) {
        if (layer->changeHandler_) layer->changeHandler_();
    }
}

bool CompanionLayer::addAnimation(const std::string& key, CompanionKeyframeAnimation animation) {
    if (!animation.isValid()) return false;
    if (!animation.beginTime) animation.beginTime = clock_.now();
    // Copied out before the animation is moved into the entry.
    const TimePoint begin = *animation.beginTime;
    insert(Entry{key, std::move(animation), begin, {}});
    return true;
}

bool CompanionLayer::addAnimation(const std::string& key, CompanionFadeTransition fade) {
    if (!std::isfinite(fade.duration) || fade.duration <= 0) return false;
    const TimePoint now = clock_.now();
    // The old picture is captured here, which is why a fade has to be added before the model
    // values change.
    insert(Entry{key, fade, now, presentedPicture(now)});
    return true;
}

void CompanionLayer::insert(Entry entry) {
    const TimePoint now = clock_.now();
    // Keeps keys unique, which find relies on. A replacement goes to the back, so it also takes
    // precedence over animations added earlier under other keys.
    std::erase_if(animations_, [&](const Entry& held) { return held.key == entry.key || hasEnded(held, now); });
    animations_.push_back(std::move(entry));
    changed();
}

void CompanionLayer::removeAnimation(const std::string& key) {
    if (std::erase_if(animations_, [&](const Entry& entry) { return entry.key == key; }) > 0) changed();
}

void CompanionLayer::removeAllAnimations() {
    if (animations_.empty()) return;
    animations_.clear();
    changed();
}

bool CompanionLayer::hasEnded(const Entry& entry, TimePoint t) const {
    if (const auto* animation = std::get_if<CompanionKeyframeAnimation>(&entry.animation)) return animation->hasEnded(t);
    const double duration = std::get<CompanionFadeTransition>(entry.animation).duration;
    return companionSecondsBetween(entry.begin, t) >= duration - companionMediaTolerance;
}

// The pointer leads into animations_ and is good only until that list next changes.
const CompanionLayer::Entry* CompanionLayer::find(const std::string& key) const {
    const auto found = std::find_if(animations_.begin(), animations_.end(), [&](const Entry& entry) { return entry.key == key; });
    if (found == animations_.end() || hasEnded(*found, clock_.now())) return nullptr;
    return &*found;
}

bool CompanionLayer::hasAnimation(const std::string& key) const { return find(key) != nullptr; }

const CompanionKeyframeAnimation* CompanionLayer::animation(const std::string& key) const {
    const Entry* entry = find(key);
    // A fade under the key gives null too.
    return entry == nullptr ? nullptr : std::get_if<CompanionKeyframeAnimation>(&entry->animation);
}

std::vector<std::string> CompanionLayer::animationKeys() const {
    // Read once, so that all entries are judged at the same instant.
    const TimePoint now = clock_.now();
    std::vector<std::string> keys;
    for (const Entry& entry : animations_) {
        if (!hasEnded(entry, now)) keys.push_back(entry.key);
    }
    return keys;
}

CompanionLayerValue CompanionLayer::presentedValue(CompanionLayerProperty property, TimePoint t) const {
    std::optional<CompanionLayerValue> value;
    for (const Entry& entry : animations_) {
        const auto* animation = std::get_if<CompanionKeyframeAnimation>(&entry.animation);
        if (animation == nullptr || animation->property() != property) continue;
        // An animation that has not begun yields no value, so an earlier one of the same property
        // keeps showing until then.
        if (auto shown = animation->valueAt(t)) value = std::move(shown);
    }
    if (value) return *value;
    switch (property) {
        case CompanionLayerProperty::contentsRect: return contentsRect_;
        case CompanionLayerProperty::contents: return contents_;
        case CompanionLayerProperty::transform: return transform_;
    }
    // Reached only for a value outside the enumeration.
    return contentsRect_;
}

CompanionLayerPicture CompanionLayer::presentedPicture(TimePoint t) const {
    return {std::get<CompanionLayerImage>(presentedValue(CompanionLayerProperty::contents, t)),
            std::get<CompanionUnitRect>(presentedValue(CompanionLayerProperty::contentsRect, t)), text_};
}

std::optional<CompanionLayer::Fade> CompanionLayer::presentedFade(TimePoint t) const {
    for (auto entry = animations_.rbegin(); entry != animations_.rend(); ++entry) {
        const auto* fade = std::get_if<CompanionFadeTransition>(&entry->animation);
        if (fade == nullptr || hasEnded(*entry, t)) continue;
        const double elapsed = companionSecondsBetween(entry->begin, t);
        if (elapsed < 0) continue;
        // A fade of 0.4 s seen 0.1 s after its begin has progress 0.25.
        return Fade{entry->from, std::clamp(elapsed / fade->duration, 0.0, 1.0)};
    }
    return std::nullopt;
}

QTransform CompanionLayer::transformToSuperlayer(TimePoint t) const {
    const QPointF anchor(bounds_.x() + anchorPoint_.x() * bounds_.width(), bounds_.y() + anchorPoint_.y() * bounds_.height());
    // QTransform products apply from left to right: the anchor moves to the origin, the transform
    // acts about it, then the anchor lands on position_. Bounds (0, 0, 40, 30), anchor 0.5, 0.5
    // and position (30, 35) put the corner (0, 0) at (10, 20) when untransformed.
    return QTransform::fromTranslate(-anchor.x(), -anchor.y()) *
           std::get<QTransform>(presentedValue(CompanionLayerProperty::transform, t)) *
           QTransform::fromTranslate(position_.x(), position_.y());
}

std::optional<CompanionLayer::TimePoint> CompanionLayer::nextPresentationChange(TimePoint t) const {
    if (hidden_) return std::nullopt;
    std::optional<TimePoint> next;
    const auto consider = [&](std::optional<TimePoint> candidate) {
        // Only instants strictly after t count, so a caller stepping from one result to the next
        // always advances.
        if (candidate && *candidate > t && (!next || *candidate < *next)) next = candidate;
    };
    for (const Entry& entry : animations_) {
        if (const auto* animation = std::get_if<CompanionKeyframeAnimation>(&entry.animation)) {
            // Animations overridden by a later one are asked as well, so the instant may come
            // earlier than a visible change.
            consider(animation->nextChange(t));
        } else if (!hasEnded(entry, t)) {
            const TimePoint end = companionInstantAfter(entry.begin, std::get<CompanionFadeTransition>(entry.animation).duration);
            // Ticks are counted from the begin even when t lies before it, and the last one is cut
            // to the end of the fade.
            consider(std::min(companionNextFrameTick(entry.begin, std::max(t, entry.begin)), end));
        }
    }
    for (const auto& layer : sublayers_) consider(layer->nextPresentationChange(t));
    return next;
}

void CompanionLayer::removeFinishedAnimations(TimePoint t) {
    std::erase_if(animations_, [&](const Entry& entry) { return hasEnded(entry, t); });
    for (const auto& layer : sublayers_) layer->removeFinishedAnimations(t);
}

}  // namespace korvel
