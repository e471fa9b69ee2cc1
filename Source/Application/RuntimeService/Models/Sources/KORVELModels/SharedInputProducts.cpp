/*
 * Multiplies one input by several linear layers, through a joint quantised product when each layer
 * allows it and through the layers' own calls otherwise. The constructor settles the route once by
 * filling or clearing the packed list, and later calls only look at that list. The gated forms
 * build on one another: a call that cannot use its fused product falls back to a simpler overload,
 * which looks at the packed weights again.
 */
#include "KORVELModels/SharedInputProducts.h"

#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

SharedInputProducts::SharedInputProducts(const mx::Module& parent, const std::vector<std::string>& keys) {
    bool allPacked = true;
    for (const std::string& key : keys) {
        auto layer = std::dynamic_pointer_cast<const mx::Linear>(parent.module(key));
        if (!layer) throw ModelError("The layer has no linear child \"" + key + "\".");
        const auto* quantized = dynamic_cast<const mx::QuantizedLinear*>(layer.get());
        // The joint products are given no bias, so a single biased or unquantised layer sends the
        // whole set down the separate route.
        if (quantized == nullptr || quantized->hasParameter("bias")) {
            allPacked = false;
        } else {
            packed_.push_back(mx::withCheckedLayout(quantized->packed()));
        }
        layers_.push_back(std::move(layer));
    }
    // A partly filled list would no longer line up with `layers_`. After this, a non-empty
    // `packed_` holds exactly one entry per layer, which the indexing in the other methods relies
    // on.
    if (!allPacked) packed_.clear();
}

std::vector<mx::Array> SharedInputProducts::operator()(const mx::Array& x) const {
    if (!packed_.empty()) return mx::quantized_matmul_many(x, packed_);
    std::vector<mx::Array> results;
    results.reserve(layers_.size());
    for (const auto& layer : layers_) results.push_back((*layer)(x));
    return results;
}

std::vector<mx::Array> SharedInputProducts::operator()(const mx::Array& x, const mx::RmsNormedInput& norm) const {
    if (!packed_.empty()) return mx::quantized_matmul_many(x, norm, packed_);
    return (*this)(mx::fast::rms_norm(x, norm.weight, norm.eps));
}

mx::Array SharedInputProducts::addedTo(const mx::Array& residual, const mx::Array& x) const {
    // Checked before either route, so `packed_[0]` and `layers_[0]` below both exist and no
    // further layer is silently dropped.
    if (layers_.size() != 1) throw ModelError("A residual product is one layer, not " + std::to_string(layers_.size()) + ".");
    if (!packed_.empty()) return mx::quantized_matmul_add(residual, x, packed_[0]);
    return mx::add(residual, (*layers_[0])(x));
}

void SharedInputProducts::prefetch() const {
    const auto* first = reinterpret_cast<const char*>(packed_.data());
    const std::size_t bytes = packed_.size() * sizeof(mx::QuantizedMatrix);
    // Walks the matrix records held in the vector's own storage, asking for read access (0) and
    // long retention (3). Without packed weights `bytes` is 0 and nothing is fetched.
    for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(first + offset, 0, 3);
}

mx::Array SharedInputProducts::swiglu(const mx::Array& x) const {
    if (layers_.size() != 2) throw ModelError("A gated unit needs two layers, not " + std::to_string(layers_.size()) + ".");
    if (!packed_.empty()) return mx::quantized_matmul_swiglu(x, packed_[0], packed_[1]);
    return mx::fast::swiglu((*layers_[0])(x), (*layers_[1])(x));
}

mx::Array SharedInputProducts::swiglu(const mx::Array& x, const mx::Linear& down) const {
    const auto* packedDown = dynamic_cast<const mx::QuantizedLinear*>(&down);
    // A set of another size is not rejected here; it falls through to `swiglu(x)`, which throws.
    if (packed_.size() == 2 && packedDown != nullptr && !packedDown->hasParameter("bias")) {
        return mx::quantized_matmul_swiglu_down(x, packed_[0], packed_[1], packedDown->packed());
    }
    return down(swiglu(x));
}

mx::Array SharedInputProducts::swiglu(const mx::Array& x, const SharedInputProducts& down) const {
    if (down.layers_.size() != 1) throw ModelError("A gated unit's down projection is one layer, not " + std::to_string(down.layers_.size()) + ".");
    if (packed_.size() == 2 && down.packed_.size() == 1) return mx::quantized_matmul_swiglu_down(x, packed_[0], packed_[1], down.packed_[0]);
    return (*down.layers_[0])(swiglu(x));
}

mx::Array SharedInputProducts::swiglu(const mx::Array& residual, const mx::Array& x, const mx::RmsNormedInput& norm,
                                      const SharedInputProducts& down) const {
    if (down.layers_.size() != 1) throw ModelError("A gated unit's down projection is one layer, not " + std::to_string(down.layers_.size()) + ".");
    // Both sets must be packed to fuse all the steps. Otherwise the norm runs first and the
    // overload above may still fuse the gated product with `down`.
    if (packed_.size() == 2 && down.packed_.size() == 1) {
        return mx::quantized_matmul_swiglu_down_add(residual, x, norm, packed_[0], packed_[1], down.packed_[0]);
    }
    return mx::add(residual, swiglu(mx::fast::rms_norm(x, norm.weight, norm.eps), down));
}

}  // namespace korvel::models
