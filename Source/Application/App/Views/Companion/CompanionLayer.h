#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Views/Companion/CompanionKeyframeAnimation.h"

namespace korvel {

// Plain text a layer shows in place of a picture: centred both ways in its bounds, in the
// application font at `pixelSize` layer units, in `colour`.
struct CompanionLayerText {
    QString text;
    int pixelSize = 10;
    QColor colour = Qt::black;

    friend bool operator==(const CompanionLayerText&, const CompanionLayerText&) = default;
};

// What a layer itself draws at one instant: the part `contentsRect` of `contents` scaled to its
// bounds (linear filtering), then `text` over it.
struct CompanionLayerPicture {
    CompanionLayerImage contents;
    CompanionUnitRect contentsRect;
    std::optional<CompanionLayerText> text;
};

// One node of a tree of sprite layers, painted by `CompanionLayerView`.
//
// Geometry is y-up: a layer's coordinates have their origin at the bottom-left and y grows
// upward, and every rectangle below (bounds, frames) is (x, y of the bottom edge, width, height).
// The point `anchorPoint` (unit coordinates of the bounds; default 0.5, 0.5) sits at `position`
// in the superlayer's coordinates, and `transform` applies about it. `contentsRect` is the part of
// the image shown (unit square, origin at the image's bottom-left; default the whole image), taken
// to whole image pixels. Sublayers paint above their superlayer, later ones above earlier ones; a
// hidden layer paints nothing, nor do its sublayers.
//
// Model values change at once; nothing animates implicitly. Animations are added under keys: one
// per key (adding under a key replaces what is there), removed when they end. What shows at an
// instant (`presentedValue`) is the model value, overridden by the running animations of that
// property, the last added winning.
//
// Every change (of a model value, a sublayer or an animation) calls the change handler of this
// layer and of each layer above it; a view sets the handler of its root. Main thread only; every
// layer of a tree reads the one media clock given at construction, which must outlive it.
class CompanionLayer final {
public:
    using TimePoint = Executor::TimePoint;

    explicit CompanionLayer(Executor& clock, std::string name = {});
    ~CompanionLayer();
    CompanionLayer(const CompanionLayer&) = delete;
    CompanionLayer& operator=(const CompanionLayer&) = delete;

    static std::shared_ptr<CompanionLayer> make(Executor& clock, std::string name = {});

    Executor& clock() const { return clock_; }

    // Model values.
    const std::string& name() const { return name_; }
    void setName(std::string name);
    const CompanionLayerImage& contents() const { return contents_; }
    void setContents(CompanionLayerImage contents);
    const CompanionUnitRect& contentsRect() const { return contentsRect_; }
    void setContentsRect(const CompanionUnitRect& rect);
    const std::optional<CompanionLayerText>& text() const { return text_; }
    void setText(std::optional<CompanionLayerText> text);
    const QRectF& bounds() const { return bounds_; }
    void setBounds(const QRectF& bounds);
    const QPointF& position() const { return position_; }
    void setPosition(const QPointF& position);
    const QPointF& anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(const QPointF& anchorPoint);
    const QTransform& transform() const { return transform_; }
    void setTransform(const QTransform& transform);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    // Bounds of the frame's size (origin kept) and the position that puts them, untransformed,
    // on `frame` of the superlayer.
    void setFrame(const QRectF& frame);

    // The tree. A layer has at most one superlayer; adding it elsewhere moves it. Adding null,
    // the layer itself or one of its ancestors does nothing.
    CompanionLayer* superlayer() const { return superlayer_; }
    const std::vector<std::shared_ptr<CompanionLayer>>& sublayers() const { return sublayers_; }
    void addSublayer(std::shared_ptr<CompanionLayer> layer);
    void removeFromSuperlayer();
    void removeAllSublayers();

    void setChangeHandler(std::function<void()> handler);

    // Animations by key. Adding refuses (false, nothing changes) an animation that is not valid
    // or a fade whose duration is not above 0. A missing begin time becomes the clock's now.
    bool addAnimation(const std::string& key, CompanionKeyframeAnimation animation);
    bool addAnimation(const std::string& key, CompanionFadeTransition fade);
    void removeAnimation(const std::string& key);
    void removeAllAnimations();
    // Whether an animation or fade under `key` has not ended by the clock's now.
    bool hasAnimation(const std::string& key) const;
    // The keyframe animation under `key` (begin time resolved) unless it has ended by now.
    const CompanionKeyframeAnimation* animation(const std::string& key) const;
    // Keys of the animations and fades not ended by now, in the order they were added.
    std::vector<std::string> animationKeys() const;

    // What shows at `t`.
    CompanionLayerValue presentedValue(CompanionLayerProperty property, TimePoint t) const;
    CompanionLayerPicture presentedPicture(TimePoint t) const;
    // The fade running at `t`, the last added: the picture it fades from and its progress q.
    struct Fade {
        CompanionLayerPicture from;
        double progress = 0;
    };
    std::optional<Fade> presentedFade(TimePoint t) const;
    // Maps this layer's coordinates to its superlayer's as presented at `t`.
    QTransform transformToSuperlayer(TimePoint t) const;

    // Over this layer and every layer below it that is not hidden: the first instant after `t`
    // at which anything presented changes; none while nothing animates.
    std::optional<TimePoint> nextPresentationChange(TimePoint t) const;
    // Drops the animations and fades of this layer and every layer below it that have ended by
    // `t`. Changes nothing shown, so it calls no change handler.
    void removeFinishedAnimations(TimePoint t);

private:
    struct Entry {
        std::string key;
        std::variant<CompanionKeyframeAnimation, CompanionFadeTransition> animation;
        TimePoint begin;
        CompanionLayerPicture from;  // a fade's
    };

    bool hasEnded(const Entry& entry, TimePoint t) const;
    const Entry* find(const std::string& key) const;
    void insert(Entry entry);
    void changed();

    Executor& clock_;
    std::string name_;
    CompanionLayerImage contents_;
    CompanionUnitRect contentsRect_{0, 0, 1, 1};
    std::optional<CompanionLayerText> text_;
    QRectF bounds_;
    QPointF position_;
    QPointF anchorPoint_{0.5, 0.5};
    QTransform transform_;
    bool hidden_ = false;
    CompanionLayer* superlayer_ = nullptr;
    std::vector<std::shared_ptr<CompanionLayer>> sublayers_;
    std::vector<Entry> animations_;  // in the order added
    std::function<void()> changeHandler_;
};

}  // namespace korvel
