/*
 * Runs blocks in which each token passes through its own choice of k experts, whose weights are
 * stacked along a leading axis. A block flattens tokens and expert indices into one row per
 * (token, expert) pair, sends the rows through its switched layers and folds the results back to
 * [..., k, width], which a score-weighted sum can reduce to one row per token. Many pairs are
 * sorted by expert and multiplied run by run; fewer stay in token order, where quantised layers
 * gather each row's expert within one product. Rows and expert ids must keep the same order until
 * they are folded back.
 */
#include "KORVELModels/SwitchLayers.h"

#include <algorithm>
#include <string>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/Reduction.h"
#include "KORVELArray/Selection.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/Activations.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

// Expert e of a stack [E, ...]: a view of its slice without the expert axis.
mx::Array expertSlice(const mx::Array& stack, std::int64_t expert) {
    // For a stack [8, 64, 32] and expert 3 the bounds are [3, 0, 0] to [4, 64, 32], and the
    // squeeze leaves the [64, 32] matrix that a product expects.
    mx::Shape start(stack.shape().size(), 0);
    mx::Shape stop = stack.shape();
    start[0] = expert;
    stop[0] = expert + 1;
    return mx::squeeze(mx::slice(stack, start, stop), {0});
}

// The indices as integers, each checked to name one of `count` experts.
std::vector<std::int64_t> checkedExperts(const mx::Array& indices, std::int64_t count) {
    // The ids later serve as slice bounds and gather positions, so the whole list is checked
    // before any product starts. An empty list passes.
    std::vector<std::int64_t> experts = indices.toVector<std::int64_t>();
    for (const std::int64_t expert : experts) {
        if (expert < 0 || expert >= count) {
            throw ModelError("The expert index " + std::to_string(expert) + " is outside the " + std::to_string(count) +
                             " experts.");
        }
    }
    return experts;
}

// "biases" are the offsets of affine quantisation, not the layer's additive "bias". Other modes
// register none, and the default array returned then reports `valid()` as false.
mx::Array affineBiases(const mx::Module& module) {
    return module.hasParameter("biases") ? module.parameter("biases") : mx::Array();
}

// The (token, expert) pairs of a switched block as rows: row p is token p / k routed to its
// (p mod k)-th expert, or, when sorted, the pairs reordered by expert (stable, so a token's rows
// keep their order within an expert) with `order` mapping sorted rows back.
struct RoutedRows {
    // Filled only when sorted, as [P, input] with one row per pair.
    mx::Array rows;
    // Unsorted: the tokens [T, input] and the token of each row ([P] int32); `rows` is left
    // empty (see `rowsOf`).
    mx::Array tokens;
    mx::Array tokenOfRow;
    // The expert of each row, [P], in the same order as the rows: ascending when sorted, token
    // order otherwise.
    mx::Array experts;
    // Set only when sorted; entry i is the original pair index of sorted row i.
    mx::Array order;
    bool sorted = false;
    // The token axes in front of the width, kept so that `unroute` can restore them.
    mx::Shape leading;
    std::int64_t k = 0;
};

// Flattens the leading axes and pairs every token with its k experts. Tokens [2, 3, 16] with
// indices [2, 3, 4] give 6 tokens and 24 pairs, with leading axes [2, 3].
RoutedRows route(const mx::Array& x, const mx::Array& indices, std::int64_t inputDimensions) {
    if (x.ndim() < 1 || indices.ndim() < 1 || x.shape(-1) != inputDimensions || !mx::isInteger(indices.dtype())) {
        throw ModelError("A switched expert block of width " + std::to_string(inputDimensions) + " cannot take tokens " +
                         mx::shapeText(x.shape()) + " with expert indices " + mx::shapeText(indices.shape()) + ".");
    }
    RoutedRows routed;
    routed.leading = mx::Shape(x.shape().begin(), x.shape().end() - 1);
    // The indices must share all token axes exactly; the flat numbering p / k below would
    // otherwise match experts to the wrong tokens. The dimension checks above make dropping the
    // last axis valid here.
    if (mx::Shape(indices.shape().begin(), indices.shape().end() - 1) != routed.leading) {
        throw ModelError("The expert indices " + mx::shapeText(indices.shape()) + " do not match the tokens " +
                         mx::shapeText(x.shape()) + ".");
    }
    routed.k = indices.shape(-1);
    const std::int64_t tokens = mx::elementCount(routed.leading);
    const std::int64_t pairs = tokens * routed.k;
    const mx::Array flatTokens = mx::reshape(x, {tokens, inputDimensions});
    const mx::Array flatExperts = mx::reshape(indices, {pairs});
    // From the threshold on, sorting gathers each expert's rows into one run, at the cost of
    // copying a token's row for each of its experts. Below it the tokens are kept once and only
    // their row numbers are repeated.
    if (pairs >= expertSortThreshold) {
        routed.order = mx::argsort(flatExperts);
        // Two tokens with k = 2 and experts 4, 1, 1, 4 give the order 1, 2, 0, 3. Dividing by k
        // turns that into tokens 0, 1, 0, 1, next to experts 1, 1, 4, 4.
        routed.rows = mx::take(flatTokens, mx::floor_divide(routed.order, routed.k), 0);
        routed.experts = mx::take(flatExperts, routed.order);
        routed.sorted = true;
    } else {
        routed.tokens = flatTokens;
        // Four pairs with k = 2 give tokens 0, 0, 1, 1.
        routed.tokenOfRow = mx::floor_divide(mx::arange(pairs, mx::int32), routed.k);
        routed.experts = flatExperts;
    }
    return routed;
}

// The rows of the pairs, as `RoutedRows` describes them.
mx::Array rowsOf(const RoutedRows& routed) { return routed.sorted ? routed.rows : mx::take(routed.tokens, routed.tokenOfRow, 0); }

// Undoes `route` on a block's output: rows return to pair order, then the flat pair axis splits
// into the leading axes and k. The width comes from `y`, so it need not equal the input width.
mx::Array unroute(const mx::Array& y, const RoutedRows& routed) {
    // Sorting a permutation's entries yields its inverse. The order 1, 2, 0, 3 gives 2, 0, 1, 3:
    // pair 0 is found at sorted row 2.
    const mx::Array inOrder = routed.sorted ? mx::take(y, mx::argsort(routed.order), 0) : y;
    mx::Shape shape = routed.leading;
    shape.push_back(routed.k);
    shape.push_back(y.shape(-1));
    return mx::reshape(inOrder, shape);
}

// siluProduct(gate, up) in one pass over contiguous arrays of one float dtype, rounded as the two
// array operations round it: SiLU to the dtype, then the product. Other arrays take the array
// operations.
mx::Array siluProductRows(const mx::Array& gate, const mx::Array& up) {
    const mx::Dtype dtype = gate.dtype();
    // The loop below reads both inputs at the same byte offsets, which holds only for equal shapes
    // and dtypes without gaps.
    if (up.dtype() != dtype || up.shape() != gate.shape() || !gate.isContiguous() || !up.isContiguous() ||
        (dtype != mx::float32 && dtype != mx::bfloat16 && dtype != mx::float16)) {
        return siluProduct(gate, up);
    }
    mx::Array out = mx::Array::empty(gate.shape(), dtype);
    const auto* gates = static_cast<const std::byte*>(gate.raw_data());
    const auto* ups = static_cast<const std::byte*>(up.raw_data());
    auto* target = static_cast<std::byte*>(out.mutable_data());
    const std::size_t item = mx::size_of(dtype);
    // Bounds the stack buffers; 2500 items are handled as 1024, 1024 and 452.
    constexpr std::int64_t run = 1024;
    float activated[run];
    float lifted[run];
    for (std::int64_t first = 0; first < gate.size(); first += run) {
        const std::int64_t count = std::min(run, gate.size() - first);
        const std::size_t at = static_cast<std::size_t>(first) * item;
        mx::kernels::loadConverted<float>(dtype, gates + at, 1, count, activated);
        mx::kernels::vector::silu(activated, activated, count);
        // The target doubles as scratch space: storing and reloading rounds the activation to the
        // dtype. Multiplying the float32 values directly would keep extra digits for the 16-bit
        // types and could differ from `siluProduct`. For float32 the round trip changes nothing.
        mx::kernels::storeConverted<float>(dtype, target + at, 1, count, activated);  // SiLU, rounded
        mx::kernels::loadConverted<float>(dtype, target + at, 1, count, activated);
        mx::kernels::loadConverted<float>(dtype, ups + at, 1, count, lifted);
        for (std::int64_t i = 0; i < count; ++i) activated[i] *= lifted[i];
        mx::kernels::storeConverted<float>(dtype, target + at, 1, count, activated);
    }
    return out;
}

void checkQuantization(std::int64_t inputDimensions, const mx::QuantizationSettings& settings) {
    const int bits = settings.bits;
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) {
        throw mx::ArrayError("A quantised layer cannot hold " + std::to_string(bits) + "-bit codes (2, 3, 4, 5, 6 or 8).");
    }
    // The group size is tested first so that the remainder never divides by zero. At 3 bits with
    // groups of 16, a width of 64 fills 192 bits or 6 words and passes, while 48 fills 144 bits
    // and is refused.
    if (settings.groupSize < 1 || inputDimensions < 0 || inputDimensions % settings.groupSize != 0 ||
        (inputDimensions * bits) % 32 != 0) {
        throw mx::ArrayError("A quantised layer of width " + std::to_string(inputDimensions) +
                             " needs a width that divides by the group size " + std::to_string(settings.groupSize) +
                             " and fills whole 32-bit words at " + std::to_string(bits) + " bits.");
    }
}

}  // namespace

// Each expert's matrix is stored as [output, input] behind the expert axis. The size accessors
// read this shape back, so a weight in another layout would make them report wrong sizes.
SwitchLinear::SwitchLinear(std::int64_t inputDimensions, std::int64_t outputDimensions, std::int64_t numExperts, bool bias) {
    registerParameter("weight", mx::placeholder({numExperts, outputDimensions, inputDimensions}));
    if (bias) registerParameter("bias", mx::placeholder({numExperts, outputDimensions}));
}

mx::Array SwitchLinear::operator()(const mx::Array& x, const mx::Array& indices, bool sortedIndices) const {
    if (x.ndim() != 2 || x.shape(1) != inputDimensions() || indices.ndim() != 1 || indices.shape(0) != x.shape(0) ||
        !mx::isInteger(indices.dtype())) {
        throw ModelError("A switched linear layer of width " + std::to_string(inputDimensions()) + " cannot take rows " +
                         mx::shapeText(x.shape()) + " with expert indices " + mx::shapeText(indices.shape()) + ".");
    }
    // Checked for both routes: the gathered product takes `indices` itself, the run product takes
    // this integer copy.
    const std::vector<std::int64_t> experts = checkedExperts(indices, numExperts());
    // `sortedIndices` chooses a route, not a result. Ids that are not grouped still multiply
    // correctly as runs, just in more and shorter ones.
    mx::Array y = sortedIndices ? runsProduct(x, experts) : switchedProduct(x, indices, experts);
    // Takes one bias row per input row, giving [rows, output] in the same order as `y`.
    if (hasParameter("bias")) y = mx::add(y, mx::take(parameter("bias"), indices, 0));
    return y;
}

// Splits the rows wherever the expert changes and multiplies each stretch by one expert's matrix.
// Experts 1, 1, 4 give the slices 0 to 2 and 2 to 3.
mx::Array SwitchLinear::runsProduct(const mx::Array& x, const std::vector<std::int64_t>& experts) const {
    // With no rows there would be no part to return, so expert 0 multiplies the empty input to
    // produce an empty result of the right width and dtype. This needs a stack of at least one
    // expert.
    if (experts.empty()) return expertProduct(x, 0);
    std::vector<mx::Array> parts;
    std::size_t begin = 0;
    while (begin < experts.size()) {
        std::size_t end = begin + 1;
        while (end < experts.size() && experts[end] == experts[begin]) ++end;
        const mx::Array rows = mx::slice(x, {static_cast<std::int64_t>(begin), 0},
                                         {static_cast<std::int64_t>(end), x.shape(1)});
        parts.push_back(expertProduct(rows, experts[begin]));
        begin = end;
    }
    // The parts were made from front to back, so joining them keeps the order of `x`; a single run
    // is returned without joining.
    return parts.size() == 1 ? parts.front() : mx::concatenate(parts, 0);
}

// The unquantised layer has no gathered product and uses runs here as well; in token order that
// can mean one product per row.
mx::Array SwitchLinear::switchedProduct(const mx::Array& x, const mx::Array&, const std::vector<std::int64_t>& experts) const {
    return runsProduct(x, experts);
}

// The stored [output, input] matrix is transposed so that rows [n, input] give [n, output].
mx::Array SwitchLinear::expertProduct(const mx::Array& rows, std::int64_t expert) const {
    return mx::matmul(rows, mx::transpose(expertSlice(parameter("weight"), expert)));
}

std::int64_t SwitchLinear::inputDimensions() const { return parameter("weight").shape(2); }
std::int64_t SwitchLinear::outputDimensions() const { return parameter("weight").shape(1); }
std::int64_t SwitchLinear::numExperts() const { return parameter("weight").shape(0); }

QuantizedSwitchLinear::QuantizedSwitchLinear(std::int64_t inputDimensions, std::int64_t outputDimensions,
                                             std::int64_t numExperts, bool bias, mx::QuantizationSettings settings)
    : settings_(settings) {
    // Must precede the shapes below, which divide by the group size and the word length and rely
    // on both dividing evenly.
    checkQuantization(inputDimensions, settings);
    const mx::Shape scales{numExperts, outputDimensions, inputDimensions / settings.groupSize};
    // The last axis counts 32-bit words, not inputs: a width of 64 at 4 bits takes 8 words.
    registerParameter("weight", mx::placeholder({numExperts, outputDimensions, inputDimensions * settings.bits / 32}, mx::uint32));
    registerParameter("scales", mx::placeholder(scales, mx::bfloat16));
    if (settings.mode == mx::QuantizationMode::affine) registerParameter("biases", mx::placeholder(scales, mx::bfloat16));
    if (bias) registerParameter("bias", mx::placeholder({numExperts, outputDimensions}, mx::bfloat16));
    freeze();
}

// Quantises the whole stack at once, keeping its expert axis. The constructor's width check
// applies, so a layer whose width does not suit the settings throws here before any weight is
// converted.
std::shared_ptr<QuantizedSwitchLinear> QuantizedSwitchLinear::from_switch_linear(const SwitchLinear& layer,
                                                                                 mx::QuantizationSettings settings) {
    const mx::Array& weight = layer.parameter("weight");
    // The weight is [experts, output, input] while the constructor takes input, output, experts,
    // hence the reversed axes.
    auto quantized = std::make_shared<QuantizedSwitchLinear>(weight.shape(2), weight.shape(1), weight.shape(0),
                                                             layer.hasParameter("bias"), settings);
    const mx::QuantizedWeight packed = mx::quantize(weight, settings.groupSize, settings.bits, settings.mode);
    quantized->setParameter("weight", packed.weight);
    quantized->setParameter("scales", packed.scales);
    // Only a mode that yields offsets has them to store; the additive bias below is carried over
    // without quantising it.
    if (packed.biases.valid()) quantized->setParameter("biases", packed.biases);
    if (layer.hasParameter("bias")) quantized->setParameter("bias", layer.parameter("bias"));
    return quantized;
}

// Weight, scales and offsets are sliced at the same expert because they describe one matrix
// together. Absent offsets are passed on as they are, since there is nothing to slice.
mx::Array QuantizedSwitchLinear::expertProduct(const mx::Array& rows, std::int64_t expert) const {
    const mx::Array biases = affineBiases(*this);
    return mx::quantized_matmul(rows, expertSlice(parameter("weight"), expert), expertSlice(parameter("scales"), expert),
                                biases.valid() ? expertSlice(biases, expert) : biases, true, settings_.groupSize,
                                settings_.bits, settings_.mode);
}

// Computes two stacks' products over the same tokens and experts in one call. An empty result
// means the layers or shapes do not suit the joint product, and the caller is expected to run them
// separately; an expert out of range still throws.
std::optional<std::pair<mx::Array, mx::Array>> QuantizedSwitchLinear::pairedProducts(const SwitchLinear& first, const SwitchLinear& second,
                                                                                      const mx::Array& tokens, const mx::Array& tokenOfRow,
                                                                                      const mx::Array& indices) {
    const auto* a = dynamic_cast<const QuantizedSwitchLinear*>(&first);
    const auto* b = dynamic_cast<const QuantizedSwitchLinear*>(&second);
    // The joint product adds no bias and shares one input and one list of experts, so the input
    // widths and expert counts must agree. The output widths may differ, as each result is
    // reshaped by its own layer.
    if (a == nullptr || b == nullptr || a->hasParameter("bias") || b->hasParameter("bias") || a->inputDimensions() != b->inputDimensions() ||
        a->numExperts() != b->numExperts() || tokens.ndim() != 2 || tokens.shape(1) != a->inputDimensions() || indices.ndim() != 1 ||
        !mx::isInteger(indices.dtype())) {
        return std::nullopt;
    }
    // Called only for its exception. Both stacks hold the same number of experts, so one pass
    // covers the two.
    checkedExperts(indices, a->numExperts());
    const mx::QuantizedMatrix matrices[] = {a->packed(), b->packed()};
    const std::int64_t rows = indices.shape(0);
    // Each token becomes a one-row matrix [1, input]. `tokenOfRow` picks the token and `indices`
    // the expert for each result row, so a token used by k experts is stored only once.
    const std::vector<mx::Array> ys = mx::gather_qmm_many(mx::reshape(tokens, {tokens.shape(0), 1, tokens.shape(1)}), matrices, tokenOfRow, indices);
    return std::pair{mx::reshape(ys[0], {rows, a->outputDimensions()}), mx::reshape(ys[1], {rows, b->outputDimensions()})};
}

// Describes the entire stack, expert axis included; it suits the gathering products, which pick an
// expert by index.
mx::QuantizedMatrix QuantizedSwitchLinear::packed() const {
    return mx::QuantizedMatrix{parameter("weight"), parameter("scales"), affineBiases(*this), settings_.groupSize, settings_.bits, settings_.mode};
}

mx::Array QuantizedSwitchLinear::switchedProduct(const mx::Array& x, const mx::Array& indices,
                                                 const std::vector<std::int64_t>&) const {
    const std::int64_t rows = x.shape(0);
    // The default array stands where token positions would go: `x` already has one row per index,
    // so row p simply meets expert `indices[p]`.
    const mx::Array y = mx::gather_qmm(mx::reshape(x, {rows, 1, x.shape(1)}), parameter("weight"), parameter("scales"),
                                       affineBiases(*this), mx::Array(), indices, true, settings_.groupSize,
                                       settings_.bits, settings_.mode);
    return mx::reshape(y, {rows, outputDimensions()});
}

std::int64_t QuantizedSwitchLinear::inputDimensions() const {
    // Reverses the packing of the constructor: 8 words at 4 bits are 8 * 32 / 4 = 64 inputs.
    return parameter("weight").shape(2) * 32 / settings_.bits;
}
std::int64_t QuantizedSwitchLinear::outputDimensions() const { return parameter("weight").shape(1); }
std::int64_t QuantizedSwitchLinear::numExperts() const { return parameter("weight").shape(0); }

mx::Array applyActivation(ExpertActivation activation, const mx::Array& x) {
    switch (activation) {
    case ExpertActivation::silu: return mx::silu(x);
    case ExpertActivation::geluApproximate: return geluApproximate(x);
    case ExpertActivation::reluSquared: return reluSquared(x);
    }
    // Reached only by a value outside the enumerators; the input then passes through unchanged.
    return x;
}

// Gate and up widen to the hidden size and down returns to the input size, so the block's output
// width equals its input width.
SwitchGLU::SwitchGLU(std::int64_t inputDimensions, std::int64_t hiddenDimensions, std::int64_t numExperts,
                     ExpertActivation activation, bool bias)
    : activation_(activation) {
    registerChild("gate_proj", std::make_shared<SwitchLinear>(inputDimensions, hiddenDimensions, numExperts, bias));
    registerChild("up_proj", std::make_shared<SwitchLinear>(inputDimensions, hiddenDimensions, numExperts, bias));
    registerChild("down_proj", std::make_shared<SwitchLinear>(hiddenDimensions, inputDimensions, numExperts, bias));
}

mx::Array SwitchGLU::operator()(const mx::Array& x, const mx::Array& indices) const {
    const auto& gate = childAs<SwitchLinear>("gate_proj");
    const auto& up = childAs<SwitchLinear>("up_proj");
    const auto& down = childAs<SwitchLinear>("down_proj");
    const RoutedRows routed = route(x, indices, gate.inputDimensions());
    std::optional<std::pair<mx::Array, mx::Array>> paired;
    // Only unsorted routing fills `tokens` and `tokenOfRow`, which the joint product needs.
    if (!routed.sorted) paired = QuantizedSwitchLinear::pairedProducts(gate, up, routed.tokens, routed.tokenOfRow, routed.experts);
    // Building the rows copies each token k times, so it is left out when the joint product has
    // already read the tokens directly.
    const mx::Array rows = paired ? mx::Array() : rowsOf(routed);
    const mx::Array gated = paired ? paired->first : gate(rows, routed.experts, routed.sorted);
    const mx::Array lifted = paired ? paired->second : up(rows, routed.experts, routed.sorted);
    const mx::Array hidden = activation_ == ExpertActivation::silu              ? siluProduct(gated, lifted)
                             : activation_ == ExpertActivation::geluApproximate ? mx::fast::geglu(gated, lifted)
                                                                                : mx::multiply(applyActivation(activation_, gated), lifted);
    // The hidden rows are still in the order of `routed.experts`, so down must run with the same
    // ids and flag before the rows are put back.
    return unroute(down(hidden, routed.experts, routed.sorted), routed);
}

// Fuses the block, its weighted sum and an unrelated linear layer's product where the layers allow
// it. An empty result leaves the caller to do the steps separately; a successful one holds the
// weighted sum first and the alongside output second.
std::optional<std::pair<mx::Array, mx::Array>> SwitchGLU::weightedWithAlongside(const mx::Array& x, const mx::Array& indices,
                                                                              const mx::Array& scores, const mx::Linear& alongside,
                                                                              const mx::Array& alongsideInput) const {
    const auto* down = dynamic_cast<const QuantizedSwitchLinear*>(&childAs<SwitchLinear>("down_proj"));
    const auto* beside = dynamic_cast<const mx::QuantizedLinear*>(&alongside);
    if (activation_ != ExpertActivation::silu || down == nullptr || down->hasParameter("bias") || beside == nullptr || beside->hasParameter("bias")) {
        return std::nullopt;
    }
    const RoutedRows routed = route(x, indices, childAs<SwitchLinear>("gate_proj").inputDimensions());
    // Sorted rows would leave `tokens` unset for the paired product below.
    if (routed.sorted) return std::nullopt;
    const std::optional<std::pair<mx::Array, mx::Array>> paired =
        QuantizedSwitchLinear::pairedProducts(childAs<SwitchLinear>("gate_proj"), childAs<SwitchLinear>("up_proj"), routed.tokens, routed.tokenOfRow,
                                              routed.experts);
    if (!paired) return std::nullopt;
    const mx::Array hidden = siluProductRows(paired->first, paired->second);
    // The paired products checked the ids against gate and up only; down has its own stack and
    // expert count.
    checkedExperts(routed.experts, down->numExperts());
    const mx::QuantizedMatrix stack = down->packed();
    const mx::QuantizedMatrix side = beside->packed();
    const std::int64_t rows = hidden.shape(0);
    // The hidden rows meet their experts in down's stack while `alongsideInput` meets the side
    // matrix. Results come in that order: `ys[0]` from the stack, `ys[1]` from the side.
    const std::vector<mx::Array> ys = mx::gather_qmm_alongside(mx::reshape(hidden, {rows, 1, hidden.shape(1)}), {&stack, 1}, mx::Array(),
                                                               routed.experts, {&side, 1}, {&alongsideInput, 1});
    const mx::Array y = unroute(mx::reshape(ys[0], {rows, down->outputDimensions()}), routed);
    return std::pair{weightedExpertSum(y, scores), ys[1]};
}

SwitchMLP::SwitchMLP(std::int64_t inputDimensions, std::int64_t hiddenDimensions, std::int64_t numExperts,
                     ExpertActivation activation, bool bias)
    : activation_(activation) {
    registerChild("fc1", std::make_shared<SwitchLinear>(inputDimensions, hiddenDimensions, numExperts, bias));
    registerChild("fc2", std::make_shared<SwitchLinear>(hiddenDimensions, inputDimensions, numExperts, bias));
}

// The ungated counterpart of `SwitchGLU`: the activation works element by element, so the rows
// keep their order and `fc2` can reuse the same experts and flag.
mx::Array SwitchMLP::operator()(const mx::Array& x, const mx::Array& indices) const {
    const auto& fc1 = childAs<SwitchLinear>("fc1");
    const auto& fc2 = childAs<SwitchLinear>("fc2");
    const RoutedRows routed = route(x, indices, fc1.inputDimensions());
    const mx::Array hidden = applyActivation(activation_, fc1(rowsOf(routed), routed.experts, routed.sorted));
    return unroute(fc2(hidden, routed.experts, routed.sorted), routed);
}

// Reduces y [..., k, width] with scores [..., k] to [..., width], returned in y's dtype.
mx::Array weightedExpertSum(const mx::Array& y, const mx::Array& scores) {
    if (y.ndim() < 2 || scores.ndim() != y.ndim() - 1 || scores.shape(-1) != y.shape(-2)) {
        throw ModelError("Expert outputs " + mx::shapeText(y.shape()) + " cannot be weighed by scores " +
                         mx::shapeText(scores.shape()) + ".");
    }
    const mx::Shape leading(y.shape().begin(), y.shape().end() - 1);
    // The check above compares only the axis count and k, so the scores' other axes may still
    // differ, for instance a 1 that broadcasts. Such scores and other dtypes go through the array
    // operations, since the loop below indexes the scores with y's own row numbers.
    const bool direct = scores.shape() == leading && (y.dtype() == mx::float32 || y.dtype() == mx::bfloat16 || y.dtype() == mx::float16);
    if (!direct) {
        const mx::Array weighted = mx::multiply(mx::astype(y, mx::float32), mx::expand_dims(mx::astype(scores, mx::float32), -1));
        return mx::astype(mx::sum(weighted, -2), y.dtype());
    }
    // In one pass, term for term what the array operations compute: each float32 product of an
    // output and its score, summed over the experts in order from zero in double, rounded to
    // float32 and then to y's dtype. Runs of a few thousand products each go to the pool, so that
    // even a decode step's one row is shared out.
    const mx::Array values = mx::contiguous(y);
    // The loop addresses raw memory by row, expert and column, so both inputs must lie without
    // gaps.
    const mx::Array weights = mx::contiguous(mx::astype(scores, mx::float32));
    const std::int64_t width = y.shape(-1), experts = y.shape(-2);
    const std::int64_t rows = experts == 0 || width == 0 ? 0 : y.size() / (experts * width);
    mx::Shape shape(y.shape().begin(), y.shape().end() - 2);
    shape.push_back(width);
    mx::Array out = mx::Array::empty(shape, y.dtype());
    constexpr std::int64_t run = 256;
    // Rounds up so that the tail gets a run too: a width of 600 makes 3 runs of 256, 256 and 88.
    const std::int64_t runs = (width + run - 1) / run;
    const auto* in = static_cast<const std::byte*>(values.raw_data());
    auto* target = static_cast<std::byte*>(out.mutable_data());
    const std::int64_t item = static_cast<std::int64_t>(values.itemsize());
    const float* score = weights.data<float>();
    // One unit costs about experts * 256 products, so 4 experts give a grain of 4 units and 16 or
    // more give 1. The inner maximum avoids a division by zero.
    const std::int64_t grain = std::max<std::int64_t>(1, (1 << 12) / std::max<std::int64_t>(1, experts * run));
    mx::ThreadPool::shared().parallelFor(rows * runs, grain, [&](std::int64_t begin, std::int64_t end) {
        // Declared inside the task so that concurrent tasks do not share them. Each unit writes
        // its own stretch of `out`, so no locking is needed.
        float widened[run];
        double totals[run];
        float results[run];
        for (std::int64_t unit = begin; unit < end; ++unit) {
            // With 3 runs per row and a width of 600, unit 5 is row 1, starting at column 512 with
            // 88 columns.
            const std::int64_t row = unit / runs, first = (unit % runs) * run, count = std::min(run, width - first);
            std::fill(totals, totals + count, 0.0);
            for (std::int64_t e = 0; e < experts; ++e) {
                mx::kernels::loadConverted<float>(y.dtype(), in + ((row * experts + e) * width + first) * item, 1, count, widened);
                const float weight = score[row * experts + e];
                // The cast encloses the finished product. Widening a factor first would multiply
                // in double and could change the last bits compared with the array operations.
                for (std::int64_t i = 0; i < count; ++i) totals[i] += static_cast<double>(widened[i] * weight);
            }
            for (std::int64_t i = 0; i < count; ++i) results[i] = static_cast<float>(totals[i]);
            mx::kernels::storeConverted<float>(y.dtype(), target + (row * width + first) * item, 1, count, results);
        }
    });
    return out;
}

}  // namespace korvel::models
