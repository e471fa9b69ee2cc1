/*
 * Routes each token to its topK experts, sums their outputs weighted by score and adds a shared
 * expert scaled by a sigmoid gate. `forward` takes the logits and the shared expert's inputs from
 * one joint product, then picks the quickest path its operands allow: direct routing, the shared
 * down projection alongside the experts, and the write-back in the same pass as the final add.
 * Each has a fallback made of plain array operations. Ablation, profiling and parity capture leave
 * these paths or switch parts off.
 */
#include "KORVELBrightArcNative/Qwen4ExpSparseMoE.h"

#include <algorithm>
#include <optional>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELBrightArcNative/Qwen4ExpRouting.h"
#include "KORVELModels/Activations.h"
#include "KORVELModels/SwitchLayers.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// These switches are plain globals shared by every mixture in the process and read during each
// forward, so change them only while no forward is running.
bool writeBackWithCombine = true;
bool routeFromLogits = true;

// routed + sigmoid(gateLogits) · shared, rounded as the multiply and add of arrays round them, with
// the write-back of that output made in the same pass on the pool: runs of channels of a position
// at a time. Nothing when the operands do not fit (one dtype, contiguous, x's rows).
std::optional<Array> combinedWrittenBack(const Array& routed, const Array& gateLogits, const Array& shared, const Qwen4ExpBranchWriteBack& writeBack,
                                         Array& written) {
    const Dtype dtype = routed.dtype();
    // Channel runs are addressed by plain offsets below, so all three arrays must be contiguous.
    // The gate must hold one value per position, shape [batch, positions, 1].
    if (routed.ndim() != 3 || shared.dtype() != dtype || gateLogits.dtype() != dtype || shared.shape() != routed.shape() || !routed.isContiguous() ||
        !shared.isContiguous() || !gateLogits.isContiguous() || gateLogits.shape() != Shape{routed.shape(0), routed.shape(1), 1}) {
        return std::nullopt;
    }
    const std::int64_t hidden = routed.shape(2), positions = routed.shape(0) * routed.shape(1);
    if (!qwen4ExpWriteBackFits(writeBack, dtype, routed.shape(0), routed.shape(1), hidden)) return std::nullopt;
    const std::int64_t streamCount = writeBack.weights.shape(2);
    // The shared gate and the weights as floats, the gate as its sigmoid's array holds it.
    thread_local std::vector<float> gatesKept, factorsKept;
    thread_local std::vector<std::uint16_t> gateBits;
    gatesKept.resize(static_cast<std::size_t>(positions));
    gateBits.resize(static_cast<std::size_t>(positions));
    factorsKept.resize(static_cast<std::size_t>(positions * streamCount));
    kernels::loadConverted<float>(dtype, gateLogits.raw_data(), 1, positions, gatesKept.data());
    kernels::vector::sigmoid(gatesKept.data(), gatesKept.data(), positions);
    // The gate is rounded to the dtype before it multiplies anything, as a stored sigmoid array
    // would be.
    kernels::roundThrough(dtype, gatesKept.data(), gateBits.data(), positions);
    kernels::loadConverted<float>(dtype, writeBack.weights.raw_data(), 1, positions * streamCount, factorsKept.data());
    // Plain pointers taken on the calling thread. Inside the pool's lambda the names of the
    // thread_local vectors would mean the worker's own vectors, not the ones filled here.
    const float* gates = gatesKept.data();
    const float* factors = factorsKept.data();
    Array output = Array::empty(routed.shape(), dtype);
    Array streamsOut = Array::empty(writeBack.streams.shape(), dtype);
    const auto* routedIn = static_cast<const std::byte*>(routed.raw_data());
    const auto* sharedIn = static_cast<const std::byte*>(shared.raw_data());
    const auto* lifted = static_cast<const std::byte*>(writeBack.streams.raw_data());
    auto* outputOut = static_cast<std::byte*>(output.mutable_data());
    auto* target = static_cast<std::byte*>(streamsOut.mutable_data());
    const std::size_t item = size_of(dtype);
    // Bytes from one position to the next in the streams, which hold streamCount rows of `hidden`
    // channels per position.
    const std::size_t row = static_cast<std::size_t>(streamCount * hidden) * item;
    constexpr std::int64_t run = 256;
    // Rounds up, so a width of 600 gives three runs of 256, 256 and 88 channels.
    const std::int64_t runs = (hidden + run - 1) / run;
    ThreadPool::shared().parallelFor(positions * runs, 1, [&](std::int64_t begin, std::int64_t end) {
        float values[run];
        float room[2 * run];
        std::uint16_t bits[run];
        for (std::int64_t piece = begin; piece < end; ++piece) {
            // Piece numbers run through the channels of one position before the next. At width
            // 600, piece 8 is position 2, starting at channel 512 with 88 channels. No two pieces
            // share output channels, so workers need no lock.
            const std::int64_t position = piece / runs, first = piece % runs * run, count = std::min(run, hidden - first);
            const std::size_t at = static_cast<std::size_t>(position * hidden + first) * item;
            kernels::loadConverted<float>(dtype, routedIn + at, 1, count, values);
            kernels::loadConverted<float>(dtype, sharedIn + at, 1, count, room);
            for (std::int64_t i = 0; i < count; ++i) room[i] *= gates[position];
            // The product is rounded before the add and the sum after it. Adding in one unrounded
            // step would give other bits in a 16-bit dtype.
            kernels::roundThrough(dtype, room, bits, count);
            for (std::int64_t i = 0; i < count; ++i) values[i] += room[i];
            kernels::roundThrough(dtype, values, bits, count);
            kernels::storeConverted<float>(dtype, outputOut + at, 1, count, values);
            // Starts from the rounded values just stored in the output, so the streams match a
            // write-back made later from that array. `room` is free again here and serves as
            // scratch space.
            qwen4ExpWriteBackRun(dtype, values, factors + position * streamCount, streamCount, hidden, lifted + position * row, target + position * row,
                                 first, count, room, bits);
        }
    });
    // Assigned only once everything is done; a refusal above leaves `written` as the caller set
    // it.
    written = streamsOut;
    return output;
}

}  // namespace

void Qwen4ExpSparseMoE::allowWriteBackWithCombine(bool allowed) { writeBackWithCombine = allowed; }

void Qwen4ExpSparseMoE::allowRoutingFromLogits(bool allowed) { routeFromLogits = allowed; }

std::string Qwen4ExpRoutedExpertCountError::description() const {
    return "routedExpertCount doit être compris entre 1 et " + std::to_string(numExperts_) + " (nombre total d'experts du checkpoint) ; reçu " +
           std::to_string(requested_) + ".";
}

std::int64_t qwen4ExpResolveRoutedExpertCount(std::optional<std::int64_t> override, std::int64_t checkpointDefault, std::int64_t numExperts) {
    // The checkpoint's default passes unchecked here; the range test applies to an override only.
    // With 64 experts, 64 is accepted while 0 and 65 throw.
    if (!override) return checkpointDefault;
    if (*override < 1 || *override > numExperts) throw Qwen4ExpRoutedExpertCountError(*override, numExperts);
    return *override;
}

Array Qwen4ExpMoEStageProfiler::time(const std::string& stage, const std::function<Array()>& computation) {
    const auto start = std::chrono::steady_clock::now();
    Array result = computation();  // arrays are computed when made: the stage is done here
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must come before the addition below, which creates the entry: afterwards the stage would
    // never look new and its place in the order would be lost.
    if (totalSeconds_.count(stage) == 0) stageOrder_.push_back(stage);
    totalSeconds_[stage] += seconds;
    return result;
}

// The gate and up projections go to the hidden width, and the down projection returns to the input
// width so that the result can be added to the routed part.
Qwen4ExpSharedExpert::Qwen4ExpSharedExpert(std::int64_t inputDimensions, std::int64_t hiddenDimensions,
                                           const std::optional<Qwen4ExpQuantizationSpec>& quantization) {
    registerChild("gate_proj", qwen4ExpLinear(inputDimensions, hiddenDimensions, false, quantization));
    registerChild("up_proj", qwen4ExpLinear(inputDimensions, hiddenDimensions, false, quantization));
    registerChild("down_proj", qwen4ExpLinear(hiddenDimensions, inputDimensions, false, quantization));
}

Array Qwen4ExpSharedExpert::hidden(const Array& gate, const Array& up) const {
    // Only `gate` goes through silu, so the two arguments cannot be swapped. The flag chooses
    // between the joint kernel and two separate operations.
    return useCompiledActivation_ ? models::siluProduct(gate, up) : multiply(silu(gate), up);
}

Array Qwen4ExpSharedExpert::fromProjections(const Array& gate, const Array& up) const { return downProjection()(hidden(gate, up)); }

Array Qwen4ExpSharedExpert::operator()(const Array& x) const {
    // Results come in the order of the list: 0 is the gate projection, 1 the up projection.
    // `forward` skips this operator and joins the same two layers to the router's product instead.
    const std::vector<Array> projected = qwen4ExpSharedInputProducts(x, {&childAs<Linear>("gate_proj"), &childAs<Linear>("up_proj")});
    return fromProjections(projected[0], projected[1]);
}

Qwen4ExpSparseMoE::Qwen4ExpSparseMoE(const Qwen4ExpTextConfiguration& configuration, bool normalizeTopK,
                                     const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                                     const std::optional<Qwen4ExpQuantizationSpec>& expertsQuantization, Qwen4ExpFusionLevel fusionLevel,
                                     Qwen4ExpLayerBenchAblation ablation, std::shared_ptr<Qwen4ExpMoEStageProfiler> moeStageProfiler,
                                     std::optional<std::int64_t> routedExpertCount)
    : hiddenSize_(configuration.hiddenSize),
      numExperts_(configuration.numExperts),
      topK_(routedExpertCount.value_or(configuration.numExpertsPerToken)),
      normalizeTopK_(normalizeTopK),
      preciseRouterSoftmax_(!includes(fusionLevel, Qwen4ExpFusionLevel::f4MoE)),
      ablation_(ablation),
      profiler_(std::move(moeStageProfiler)) {
    // Covers a count given by the caller as well as the configuration's own, since topK_ already
    // holds whichever applies.
    if (topK_ < 1 || topK_ > numExperts_) {
        qwen4ExpPreconditionFailure("A mixture of " + std::to_string(numExperts_) + " experts cannot route each token to " + std::to_string(topK_) +
                                    " of them.");
    }
    // The router and the shared expert's gate always use this fixed spec, whatever the two
    // quantisation arguments say.
    const Qwen4ExpQuantizationSpec router = Qwen4ExpQuantizationSpec::eightBit();
    registerChild("gate", qwen4ExpLinear(hiddenSize_, numExperts_, false, router));
    auto experts = std::make_shared<models::SwitchGLU>(hiddenSize_, configuration.moeIntermediateSize, numExperts_);
    const std::optional<Qwen4ExpQuantizationSpec> expertSpec = expertsQuantization ? expertsQuantization : quantization;
    // SwitchGLU builds its own three projections; with a spec they are replaced under the same
    // names. Without one they stay as built.
    if (expertSpec) {
        experts->replaceChild("gate_proj", qwen4ExpSwitchLinear(hiddenSize_, configuration.moeIntermediateSize, numExperts_, expertSpec));
        experts->replaceChild("up_proj", qwen4ExpSwitchLinear(hiddenSize_, configuration.moeIntermediateSize, numExperts_, expertSpec));
        experts->replaceChild("down_proj", qwen4ExpSwitchLinear(configuration.moeIntermediateSize, hiddenSize_, numExperts_, expertSpec));
    }
    registerChild("switch_mlp", experts);
    registerChild("shared_expert", std::make_shared<Qwen4ExpSharedExpert>(hiddenSize_, configuration.sharedExpertIntermediateSize, quantization));
    registerChild("shared_expert_gate", qwen4ExpLinear(hiddenSize_, 1, false, router));
}

void Qwen4ExpSparseMoE::setRoutedExpertCount(std::int64_t count) {
    // Throws the count error, whereas the constructor treats a bad count as a broken precondition.
    // No weights depend on the count, so it can change between forwards.
    if (count < 1 || count > numExperts_) throw Qwen4ExpRoutedExpertCountError(count, numExperts_);
    topK_ = count;
}

void Qwen4ExpSparseMoE::setParityCapture(bool enabled) {
    captureParity_ = enabled;
    // Turning capture off drops the held arrays at once instead of keeping their memory until the
    // next forward.
    if (!enabled) lastParityCapture_.clear();
}

Array Qwen4ExpSparseMoE::operator()(const Array& x) { return forward(x, nullptr, nullptr); }

Array Qwen4ExpSparseMoE::operator()(const Array& x, const Qwen4ExpBranchWriteBack& writeBack, Array& written) {
    // Cleared first, so an array that is still invalid after the call tells the caller that the
    // write-back was not made and remains to be done.
    written = Array();
    return forward(x, &writeBack, &written);
}

Array Qwen4ExpSparseMoE::forward(const Array& x, const Qwen4ExpBranchWriteBack* writeBack, Array* written) {
    if (x.ndim() < 2 || x.shape(-1) != hiddenSize_) {
        qwen4ExpPreconditionFailure("A mixture of experts of width " + std::to_string(hiddenSize_) + " takes x [..., " + std::to_string(hiddenSize_) +
                                    "] of rank 2 or more, not " + shapeText(x.shape()) + ".");
    }
    if (ablation_ == Qwen4ExpLayerBenchAblation::moe) return x;
    // The profiled path takes only x, so `written` stays invalid after it.
    if (profiler_) return profiled(x);
    const Qwen4ExpSharedExpert& shared = sharedExpert();
    // Router, shared gate and the shared expert's two input products read x: one product.
    const std::vector<Array> products =
        qwen4ExpSharedInputProducts(x, {&childAs<Linear>("gate"), &childAs<Linear>("shared_expert_gate"), &shared.gateProjection(), &shared.upProjection()});
    std::optional<Qwen4ExpRoute> route;
    // Capture needs the full probabilities, which the direct route does not return, so it takes
    // the array path.
    if (routeFromLogits && !captureParity_) route = qwen4ExpRoute(products[0], topK_, normalizeTopK_);
    Array probabilities;
    if (!route) {
        probabilities = softmax(products[0], -1, preciseRouterSoftmax_);
        const std::int64_t kth = numExperts_ - topK_;
        const Shape& shape = probabilities.shape();
        // The slice starts at 0 on every axis but the last, where it starts at kth. With 64
        // experts and topK 8 it keeps positions 56 to 63 of the partition, the most probable
        // eight.
        Shape first(shape.size(), 0);
        first.back() = kth;
        route.emplace();
        route->indices = slice(argpartition(probabilities, static_cast<int>(kth), -1), first, shape);
        route->scores = take_along_axis(probabilities, route->indices, -1);
        if (normalizeTopK_) route->scores = divide(route->scores, sum(route->scores, -1, true));
    }
    const Array& indices = route->indices;
    const Array& scores = route->scores;

    const std::int64_t rows = x.size() / hiddenSize_;
    // `moeRouting` switches off both halves, `moeSwitchMLP` only the routed experts and
    // `moeSharedExpert` only the shared one. A half that is off becomes zeros, so the final add
    // keeps its shape.
    const bool routedOff = ablation_ == Qwen4ExpLayerBenchAblation::moeRouting || ablation_ == Qwen4ExpLayerBenchAblation::moeSwitchMLP;
    const bool sharedOff = ablation_ == Qwen4ExpLayerBenchAblation::moeSharedExpert || ablation_ == Qwen4ExpLayerBenchAblation::moeRouting;
    const auto& experts = childAs<models::SwitchGLU>("switch_mlp");
    // The experts take one row per token, so the leading axes are merged: x [2, 5, hidden] becomes
    // 10 rows. The routed sum is reshaped back to x's shape below.
    const Array flatTokens = reshape(x, {rows, hiddenSize_});
    const Array flatIndices = reshape(indices, {rows, topK_});
    const Array flatScores = reshape(scores, {rows, topK_});
    // A few tokens: the shared expert's down projection streams in the routed experts' call.
    const Array sharedHidden = sharedOff ? Array() : shared.hidden(products[2], products[3]);
    std::optional<std::pair<Array, Array>> together;
    // Tried only when both halves run. If the call declines, `together` stays empty and each half
    // is computed on its own below.
    if (!routedOff && !sharedOff) together = experts.weightedWithAlongside(flatTokens, flatIndices, flatScores, shared.downProjection(), sharedHidden);
    Array routed;
    if (routedOff) {
        routed = zeros(x.shape(), x.dtype());
    } else {
        routed = reshape(together ? together->first : models::weightedExpertSum(experts(flatTokens, flatIndices), flatScores), x.shape());
    }
    // Needs the shared projection from the joint call, and is skipped under capture because it
    // never forms the gated shared part as an array. If the operands do not fit, control falls
    // through to the plain add.
    if (writeBack != nullptr && writeBackWithCombine && together && !captureParity_) {
        if (std::optional<Array> output = combinedWrittenBack(routed, products[1], together->second, *writeBack, *written)) return *output;
    }
    // The gate has one value per token and broadcasts over the channels.
    const Array sharedPart = sharedOff ? zeros(x.shape(), x.dtype())
                                       : multiply(sigmoid(products[1]), together ? together->second : shared.downProjection()(sharedHidden));
    const Array output = add(routed, sharedPart);
    if (captureParity_) {
        lastParityCapture_ = {{"moe_probabilities", probabilities}, {"moe_indices", indices}, {"moe_scores", scores},
                              {"moe_routed", routed},               {"moe_shared", sharedPart}, {"moe_output", output}};
    } else {
        lastParityCapture_.clear();
    }
    return output;
}

// Follows the array path of `forward` with each stage timed by itself. The four input products are
// not joined and nothing runs alongside, so the times show the separate stages and not the cost of
// the fused call. Ablations other than `moe` and parity capture have no effect here.
Array Qwen4ExpSparseMoE::profiled(const Array& x) {
    Qwen4ExpMoEStageProfiler& profiler = *profiler_;
    const std::int64_t rows = x.size() / hiddenSize_;
    const Array logits = profiler.time("gate", [&] { return childAs<Linear>("gate")(x); });
    const Array probabilities = profiler.time("softmax", [&] { return softmax(logits, -1, preciseRouterSoftmax_); });
    const std::int64_t kth = numExperts_ - topK_;
    const Array indices = profiler.time("argPartition", [&] {
        Shape first(probabilities.ndim(), 0);
        first.back() = kth;
        return slice(argpartition(probabilities, static_cast<int>(kth), -1), first, probabilities.shape());
    });
    const Array scores = profiler.time("takeAlong+normalize", [&] {
        const Array taken = take_along_axis(probabilities, indices, -1);
        return normalizeTopK_ ? divide(taken, sum(taken, -1, true)) : taken;
    });
    const Array y = profiler.time("switchMLP", [&] {
        // Unlike the joint call in `forward`, this returns each chosen expert's output separately;
        // the next stage weights and sums them.
        return childAs<models::SwitchGLU>("switch_mlp")(reshape(x, {rows, hiddenSize_}), reshape(indices, {rows, topK_}));
    });
    const Array routed = profiler.time("weightedExpertSum", [&] { return reshape(models::weightedExpertSum(y, reshape(scores, {rows, topK_})), x.shape()); });
    const Array gate = profiler.time("sharedExpertGate", [&] { return sigmoid(childAs<Linear>("shared_expert_gate")(x)); });
    const Array shared = profiler.time("sharedExpert", [&] { return sharedExpert()(x); });
    const Array combined = profiler.time("shared-combine", [&] { return multiply(gate, shared); });
    const Array output = profiler.time("add", [&] { return add(routed, combined); });
    // Reached only when every stage has finished. If one throws, the call is not counted, though
    // the seconds of the stages before it remain in the totals.
    profiler.countCall();
    return output;
}

}  // namespace korvel::brightarc
