/*
 * Builds whole sprite sheets in memory from a sheet name. draw checks the name against the list
 * from sheets, strips any motion suffix, and turns the rest into a Look, which fixes colours,
 * proportions and scale. The kind of sheet then selects lists of Pose values, one per frame.
 * paintCells gives each pose its own clipped cell and calls drawFigure, which paints back to front
 * and finishes with the head. Sheet sizes, pose counts and Look::scale are set in separate places
 * and must agree, or figures land in the wrong cell or off the image.
 */
#include "CompanionArtworkDrawing.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>

namespace korvel::CompanionArtwork {

namespace {

enum class Figure { nyla, korvel, tarin };

// Everything that tells one look from another. Geometry is in cell units of 192 × 208; TARIN's
// sheets draw the same units at twice the size.
struct Look {
    Figure figure = Figure::nyla;
    int scale = 1;
    QColor clothes;   // dress, coat or outfit
    QColor lower;     // legs below the clothes
    QColor hair;
    double headX = 97.5;  // head centre
    double headY = 27;
    // Stored in cell coordinates for an unmoved figure, not relative to the head centre, so a
    // change of headX or headY needs a matching change here.
    QRectF lips;      // the dark line of the closed mouth
};

const QColor skin(242, 196, 160);
const QColor eyeWhite(250, 250, 250);
const QColor lipColour(128, 44, 56);
const QColor shoeColour(70, 44, 34);
const QColor beltColour(8, 8, 8);
const QColor blushColour(236, 160, 150);

Look nyla(QColor dress) {
    Look look;
    look.clothes = dress;
    look.lower = skin;
    look.hair = QColor(104, 58, 30);
    // Nine columns, 93 to 101, put the middle of the mouth at 97.5, the same as headX.
    look.lips = QRectF(93, 38, 9, 1);  // row 38, through column 97
    return look;
}

Look korvelLook() {
    Look look;
    look.figure = Figure::korvel;
    look.clothes = QColor(22, 122, 112);
    look.lower = QColor(54, 58, 84);
    look.hair = QColor(150, 150, 160);
    look.headX = 96;
    look.lips = QRectF(92, 38, 8, 1);
    return look;
}

// Coordinates are still in cell units, but at scale 2 a half unit is a whole pixel, which is why
// quarter and half values appear here.
Look tarin(QColor outfit) {
    Look look;
    look.figure = Figure::tarin;
    look.scale = 2;
    look.clothes = outfit;
    look.lower = outfit;
    look.hair = QColor(60, 40, 30);
    look.headX = 98.75;  // 197.5 in pixels
    look.headY = 27.25;
    look.lips = QRectF(93, 37.5, 11.5, 0.5);  // pixel row 75, columns 186–208
    return look;
}

// Main sheets use the OSKA names and motion sheets the NYLA names, so both spellings must lead to
// the same look. Matching is exact, and an unlisted name gives no look.
std::optional<Look> lookNamed(const std::string& base) {
    if (base == "OSKA" || base == "NYLA-Blue") return nyla(QColor(5, 77, 199));
    if (base == "OSKA-Red" || base == "NYLA-Red") return nyla(QColor(199, 15, 31));
    if (base == "OSKA-Black" || base == "NYLA-Black") return nyla(QColor(31, 31, 31));
    if (base == "OSKA-Pink" || base == "NYLA-Pink") return nyla(QColor(255, 97, 166));
    if (base == "KORVEL") return korvelLook();
    if (base == "TARIN") return tarin(QColor(31, 31, 31));
    if (base == "TARIN-White") return tarin(QColor(245, 245, 245));
    return std::nullopt;
}

enum class Eyes { open, closed, crossed };

// One frame's pose. Angles in degrees: arms and legs from straight down, positive outward.
struct Pose {
    double dx = 0;
    double dy = 0;
    // Since both sides count outward, equal values make a symmetrical pose, while opposite values
    // lean both limbs towards the same side of the screen.
    double leftArm = 12;
    double rightArm = 12;
    double leftLeg = 0;
    double rightLeg = 0;
    Eyes eyes = Eyes::open;
    std::optional<double> gaze;  // degrees clockwise from up; none looks straight ahead
    // With the pupil's radius of 2.2 this reaches 4.8 units, just inside the white's radius of 5.
    // A larger reach would push the pupil over the edge of the eye.
    double gazeReach = 2.6;
};

// Screen y grows downward, so the cosine is added: 0° hangs straight down, 90° is level and
// anything above 90° points up. A right arm of length 34 at 150° ends about 17 units right of and
// 29 above its shoulder.
QPointF limbEnd(QPointF start, double degrees, double length, bool left) {
    const double radians = degrees * std::numbers::pi / 180;
    return start + QPointF((left ? -1 : 1) * std::sin(radians) * length, std::cos(radians) * length);
}

void limb(QPainter& painter, QPointF start, double degrees, double length, bool left, const QColor& colour, double width) {
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(start, limbEnd(start, degrees, length, left));
}

// Clearing the pen matters because limb and the crossed eyes leave a coloured one set, which would
// outline the next shape.
void fill(QPainter& painter, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
}

void drawEyes(QPainter& painter, const Look& look, const Pose& pose, double headX, double headY) {
    const std::array<double, 2> eyeX{headX - 6.5, headX + 6.5};
    const double eyeY = headY - 3;
    for (const double x : eyeX) {
        switch (pose.eyes) {
            case Eyes::open: {
                fill(painter, eyeWhite);
                painter.drawEllipse(QPointF(x, eyeY), 5, 5);
                double px = x;
                double py = eyeY;
                // Up is negative y, hence the subtracted cosine. A gaze of 90 moves the pupil 2.6
                // units to the right and 180 moves it 2.6 down; without a gaze it stays centred.
                if (pose.gaze) {
                    const double radians = *pose.gaze * std::numbers::pi / 180;
                    px += std::sin(radians) * pose.gazeReach;
                    py -= std::cos(radians) * pose.gazeReach;
                }
                fill(painter, QColor::fromRgb(pupilColour));
                painter.drawEllipse(QPointF(px, py), 2.2, 2.2);
                break;
            }
            // Closed and crossed eyes draw no pupil, so the pose's gaze has no effect on them.
            case Eyes::closed:
                fill(painter, look.hair);
                painter.drawRect(QRectF(x - 4, eyeY, 8, 1.5));
                break;
            case Eyes::crossed:
                painter.setPen(QPen(look.hair, 1.5));
                painter.drawLine(QPointF(x - 3, eyeY - 3), QPointF(x + 3, eyeY + 3));
                painter.drawLine(QPointF(x - 3, eyeY + 3), QPointF(x + 3, eyeY - 3));
                break;
        }
    }
}

void drawHead(QPainter& painter, const Look& look, const Pose& pose) {
    const double x = look.headX + pose.dx;
    const double y = look.headY + pose.dy;
    // Hair behind the head, then the face.
    fill(painter, look.hair);
    if (look.figure == Figure::nyla) {
        painter.drawEllipse(QPointF(x, y + 2), 21, 20);
    } else if (look.figure == Figure::tarin) {
        painter.drawEllipse(QPointF(x, y - 3), 19.5, 17);
    }
    fill(painter, skin);
    painter.drawEllipse(QPointF(x, y), 18, 18);
    fill(painter, look.hair);
    // Cap and fringe both end at y - 10, two units above the top of the eye whites at y - 8. The
    // crown of the cap overlaps its brim by one unit, so no gap can show between them.
    if (look.figure == Figure::korvel) {
        // A flat cap with a brim.
        painter.drawRect(QRectF(x - 19, y - 15, 38, 5));
        painter.drawRect(QRectF(x - 15, y - 22, 30, 8));
    } else {
        // A fringe over the forehead, clear of the eyes.
        painter.drawRect(QRectF(x - 16, y - 17, 32, 7));
    }
    drawEyes(painter, look, pose, x, y);
    fill(painter, blushColour);
    painter.drawRect(QRectF(x - 14, y + 4, 4, 2));
    painter.drawRect(QRectF(x + 10, y + 4, 4, 2));
    fill(painter, lipColour);
    // Only the pose's offset is added, because the rectangle already includes the head's position.
    painter.drawRect(look.lips.translated(pose.dx, pose.dy));
}

// Paints in order from back to front, so later parts hide the joints of earlier ones. The offset
// dy moves everything, feet included.
void drawFigure(QPainter& painter, const Look& look, const Pose& pose) {
    const double cx = look.headX + pose.dx;
    const double top = pose.dy;
    const QPointF leftShoulder(cx - 15, top + 54);
    const QPointF rightShoulder(cx + 15, top + 54);
    // The dress reaches down to 140, so its legs start at 136 and are shorter. Both variants put
    // the feet at 190 when the legs hang straight: 136 + 54 and 96 + 94. Change hip and leg length
    // together to keep that.
    const QPointF leftHip(cx - 7, top + (look.figure == Figure::nyla ? 136 : 96));
    const QPointF rightHip(cx + 7, top + (look.figure == Figure::nyla ? 136 : 96));
    const double legLength = look.figure == Figure::nyla ? 54 : 94;

    // Legs and shoes first, so the clothes cover their tops.
    for (const bool left : {true, false}) {
        const QPointF hip = left ? leftHip : rightHip;
        const double angle = left ? pose.leftLeg : pose.rightLeg;
        limb(painter, hip, angle, legLength, left, look.lower, 8);
        const QPointF foot = limbEnd(hip, angle, legLength, left);
        fill(painter, shoeColour);
        // Seven of the ten units lie on the outer side of the foot, so the shoes point away from
        // each other.
        painter.drawRect(QRectF(foot.x() - (left ? 7 : 3), foot.y() - 1, 10, 5));
    }
    // Arms behind the body.
    for (const bool left : {true, false}) {
        limb(painter, left ? leftShoulder : rightShoulder, left ? pose.leftArm : pose.rightArm, 34, left, skin, 5);
        // The sleeve is a shorter, wider stroke at the same angle, so it must come after the skin
        // stroke it covers.
        limb(painter, left ? leftShoulder : rightShoulder, left ? pose.leftArm : pose.rightArm, 12, left, look.clothes, 7);
    }
    // Neck and body.
    fill(painter, skin);
    painter.drawRect(QRectF(cx - 4, top + 42, 8, 8));
    fill(painter, look.clothes);
    QPolygonF torso;
    switch (look.figure) {
        case Figure::nyla:
            torso << QPointF(cx - 16, top + 49) << QPointF(cx + 16, top + 49) << QPointF(cx + 12, top + 93)
                  << QPointF(cx + 24, top + 140) << QPointF(cx - 24, top + 140) << QPointF(cx - 12, top + 93);
            break;
        case Figure::korvel:
            torso << QPointF(cx - 17, top + 49) << QPointF(cx + 17, top + 49) << QPointF(cx + 19, top + 122)
                  << QPointF(cx - 19, top + 122);
            break;
        case Figure::tarin:
            torso << QPointF(cx - 16, top + 49) << QPointF(cx + 16, top + 49) << QPointF(cx + 13, top + 100)
                  << QPointF(cx - 13, top + 100);
            break;
    }
    painter.drawPolygon(torso);
    if (look.figure == Figure::tarin) {
        fill(painter, beltColour);
        painter.drawRect(QRectF(cx - 14, top + 90, 28, 4));
    }
    if (look.figure == Figure::korvel) {
        fill(painter, QColor(236, 200, 64));
        painter.drawRect(QRectF(cx - 1, top + 56, 2, 60));
    }
    // Last, so that the head covers the top of the neck and any part of a raised arm that crosses
    // it.
    drawHead(painter, look, pose);
}

// The poses of one row of the main sheet.
std::vector<Pose> animationPoses(int row) {
    // A row holds at most eight poses, since paintCells would carry a ninth into the next row. An
    // unknown row yields an empty list and paints nothing.
    std::vector<Pose> poses;
    switch (row) {
        case 0:  // idle: a breath and a blink
            for (int j = 0; j < 6; ++j) {
                Pose pose;
                pose.dy = (j == 2 || j == 3) ? 1 : 0;
                if (j == 4) pose.eyes = Eyes::closed;
                poses.push_back(pose);
            }
            break;
        case 1:  // running right
        case 2:  // running left
            for (int j = 0; j < 8; ++j) {
                Pose pose;
                // Gives 24, 12, -24, -12 and then repeats, so the eight frames hold two identical
                // strides.
                const double swing = (j % 4 < 2 ? 1 : -1) * (j % 2 == 0 ? 24 : 12);
                pose.dx = (row == 1 ? 1 : -1) * (j % 4);
                pose.dy = j % 2 == 0 ? 0 : -2;
                pose.leftLeg = swing;
                pose.rightLeg = -swing;
                // The arms swing around 10° against the legs: a swing of 24 gives -14 on the left
                // and 34 on the right.
                pose.leftArm = 10 - swing;
                pose.rightArm = 10 + swing;
                pose.gaze = row == 1 ? 90 : 270;
                poses.push_back(pose);
            }
            break;
        case 3:  // waving
            for (const double arm : {150.0, 125.0, 150.0, 125.0}) {
                Pose pose;
                pose.rightArm = arm;
                poses.push_back(pose);
            }
            break;
        case 4:  // jumping
            for (const double lift : {0.0, -3.0, -6.0, -3.0, 0.0}) {
                Pose pose;
                pose.dy = lift;
                pose.leftArm = pose.rightArm = lift == 0 ? 30 : 140;
                pose.leftLeg = pose.rightLeg = lift == 0 ? 0 : 14;
                poses.push_back(pose);
            }
            break;
        case 5:  // failed: a slump
            for (int j = 0; j < 8; ++j) {
                Pose pose;
                // Sinks one unit per frame and then holds at 5 for the last three frames.
                pose.dy = std::min(j, 5);
                pose.leftArm = pose.rightArm = 4;
                pose.eyes = j < 2 ? Eyes::open : Eyes::crossed;
                pose.gaze = 180;
                poses.push_back(pose);
            }
            break;
        case 6:  // waiting: a tapping foot
            for (int j = 0; j < 6; ++j) {
                Pose pose;
                pose.rightLeg = j % 2 == 0 ? 0 : 12;
                pose.leftArm = pose.rightArm = 30;
                pose.gaze = j < 3 ? 45 : 315;
                poses.push_back(pose);
            }
            break;
        case 7:  // working: arms busy in front
            for (int j = 0; j < 6; ++j) {
                Pose pose;
                pose.leftArm = j % 2 == 0 ? 60 : 75;
                pose.rightArm = j % 2 == 0 ? 75 : 60;
                // Dips on frames 1 and 4, a rhythm of three against the arms' rhythm of two, so
                // the combination repeats only after all six frames.
                pose.dy = j % 3 == 1 ? 1 : 0;
                pose.gaze = 180;
                poses.push_back(pose);
            }
            break;
        case 8:  // review: a thoughtful look around
            for (int j = 0; j < 6; ++j) {
                Pose pose;
                pose.rightArm = 100;
                // Steps through 30, 90, 150, 210, 270 and 330, one full turn clockwise.
                pose.gaze = 30.0 + 60.0 * j;
                poses.push_back(pose);
            }
            break;
        default: break;
    }
    return poses;
}

// Wave: raise the arm over three frames, wave, lower it and end standing as in idle frame 0.
std::vector<Pose> wavePoses() {
    std::vector<Pose> poses;
    for (int i = 0; i < 24; ++i) {
        Pose pose;
        if (i < 3) {
            // Rises through 52, 92 and 132 degrees from the resting 12.
            pose.rightArm = 12 + (i + 1) * 40;
        } else if (i < 20) {
            pose.rightArm = (i % 2 == 0) ? 150 : 122;
        } else if (i < 23) {
            // Falls through 115, 80 and 45 degrees. Frame 23 matches no branch and keeps the
            // default pose, which is also idle frame 0.
            pose.rightArm = 150 - (i - 19) * 35;
        }
        poses.push_back(pose);
    }
    return poses;
}

// 64 steps of 5.625° make exactly one turn, so the last frame leads back to the first without a
// repeat.
std::vector<Pose> gazePoses() {
    std::vector<Pose> poses;
    for (int i = 0; i < 64; ++i) {
        Pose pose;
        pose.gaze = 5.625 * i;
        poses.push_back(pose);
    }
    return poses;
}

// Direction d looks the same way as gaze frame 4 × d; d = 4 and frame 16 both give 90°.
std::vector<Pose> lookPoses() {
    std::vector<Pose> poses;
    for (int d = 0; d < 16; ++d) {
        Pose pose;
        pose.gaze = 22.5 * d;
        poses.push_back(pose);
    }
    return poses;
}

// Paints the poses into cells row by row (8 columns), starting at `firstRow`.
void paintCells(QImage& image, const Look& look, int firstRow, const std::vector<Pose>& poses) {
    const int cellWidth = 192 * look.scale;
    const int cellHeight = 208 * look.scale;
    for (std::size_t index = 0; index < poses.size(); ++index) {
        const int column = static_cast<int>(index % 8);
        const int row = firstRow + static_cast<int>(index / 8);
        // A fresh painter per cell starts without the previous cell's clip and transform, which
        // would otherwise add up.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        // Set before the translation and scaling, so it is in image pixels. For TARIN with
        // firstRow 9, index 10 is column 2, row 10, with its corner at (768, 4160).
        painter.setClipRect(column * cellWidth, row * cellHeight, cellWidth, cellHeight);
        painter.translate(column * cellWidth, row * cellHeight);
        painter.scale(look.scale, look.scale);
        drawFigure(painter, look, poses[index]);
    }
}

}  // namespace

std::vector<Sheet> sheets() {
    std::vector<Sheet> result;
    // Eight columns of 192 and eleven rows of 208: nine for animations, two for look directions.
    for (const char* name : {"OSKA", "OSKA-Red", "OSKA-Black", "OSKA-Pink", "KORVEL"}) result.push_back({name, 1536, 2288});
    for (const char* name : {"TARIN", "TARIN-White"}) result.push_back({name, 3072, 4576});
    for (const char* base : {"NYLA-Red", "NYLA-Black", "NYLA-Blue", "NYLA-Pink", "KORVEL", "TARIN", "TARIN-White"}) {
        // Has to match the scale in the Look that lookNamed returns for this name, because
        // paintCells takes its cell size from there.
        const int scale = std::string(base).starts_with("TARIN") ? 2 : 1;
        result.push_back({std::string(base) + "-Wave", 1536 * scale, 624 * scale});
        result.push_back({std::string(base) + "-Gaze", 1536 * scale, 1664 * scale});
    }
    return result;
}

QImage draw(const std::string& name) {
    std::optional<Sheet> sheet;
    for (const Sheet& candidate : sheets()) {
        if (candidate.name == name) sheet = candidate;
    }
    // The complete name must be listed, so a base that exists only with a suffix, such as
    // NYLA-Red, gives a null image.
    if (!sheet) return {};
    std::string base = name;
    enum class Kind { main, wave, gaze } kind = Kind::main;
    if (name.ends_with("-Wave")) {
        kind = Kind::wave;
        // Both suffixes are five characters long: NYLA-Red-Wave becomes NYLA-Red.
        base.resize(base.size() - 5);
    } else if (name.ends_with("-Gaze")) {
        kind = Kind::gaze;
        base.resize(base.size() - 5);
    }
    const std::optional<Look> look = lookNamed(base);
    if (!look) return {};

    QImage image(sheet->width, sheet->height, QImage::Format_ARGB32);
    // A new QImage has undefined contents, and unused cells are never painted, so they rely on
    // this.
    image.fill(Qt::transparent);
    switch (kind) {
        case Kind::main:
            for (int row = 0; row < 9; ++row) paintCells(image, *look, row, animationPoses(row));
            paintCells(image, *look, 9, lookPoses());
            break;
        case Kind::wave: paintCells(image, *look, 0, wavePoses()); break;
        case Kind::gaze: paintCells(image, *look, 0, gazePoses()); break;
    }
    return image;
}

}  // namespace korvel::CompanionArtwork
