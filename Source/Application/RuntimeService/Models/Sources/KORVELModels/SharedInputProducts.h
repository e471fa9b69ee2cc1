#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KORVELArray/Linear.h"
#include "KORVELArray/Quantized.h"

namespace korvel::models {

// Linear layers without bias that read one input (a layer's query, key and value projections,
// or gate and up): when all are packed they run as one quantised product over the rows of all
// of them, so a decode step reads each weight once in one dispatch; otherwise one after the other.
// The packed weights' layouts are checked once, here, rather than by every product.
// Resolved once after a model's parameters are in; immutable afterwards, any thread may call it.
class SharedInputProducts {
public:
    SharedInputProducts() = default;
    // The linear children `keys` of `parent`. ModelError when one is missing or not a linear layer.
    SharedInputProducts(const mx::Module& parent, const std::vector<std::string>& keys);

    // x [..., input] → one array [..., output of layer i] per layer, in order.
    std::vector<mx::Array> operator()(const mx::Array& x) const;
    // The same of fast::rms_norm(x, norm.weight, norm.eps): for one packed row, normalised where
    // the products prepare their input (equal bit for bit to the two steps).
    std::vector<mx::Array> operator()(const mx::Array& x, const mx::RmsNormedInput& norm) const;
    // residual + the one layer of x: for one packed row, added range by range as the product's
    // threads finish (equal bit for bit to the two steps).
    mx::Array addedTo(const mx::Array& residual, const mx::Array& x) const;
    // Fetches what a call reads of these layers' own records into the cache ahead of the call (a
    // decode step finds them cold, one token after their last use).
    void prefetch() const;

    // For two layers (gate and up): fast::swiglu of their outputs, as one product that writes the
    // gated unit directly when both are packed (equal bit for bit to the two steps).
    mx::Array swiglu(const mx::Array& x) const;
    // down(swiglu(x)): for one packed row, the gated product prepares down's input as it writes it
    // (equal bit for bit to the two steps).
    mx::Array swiglu(const mx::Array& x, const mx::Linear& down) const;
    // The same with `down` the one layer of another set (whose packed weight is checked once).
    mx::Array swiglu(const mx::Array& x, const SharedInputProducts& down) const;
    // residual + down(swiglu(fast::rms_norm(x, norm.weight, norm.eps))), equal bit for bit to
    // those steps: a decode step's feed-forward layer after its residual sum.
    mx::Array swiglu(const mx::Array& residual, const mx::Array& x, const mx::RmsNormedInput& norm, const SharedInputProducts& down) const;

    // The packed weights, one per layer in order, with their layouts checked; none unless every
    // layer is packed.
    const std::vector<mx::QuantizedMatrix>& packed() const { return packed_; }

private:
    std::vector<std::shared_ptr<const mx::Linear>> layers_;
    std::vector<mx::QuantizedMatrix> packed_;  // empty unless every layer is packed
};

}  // namespace korvel::models
