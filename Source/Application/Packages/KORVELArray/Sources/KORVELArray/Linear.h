#pragma once

#include "KORVELArray/Module.h"

namespace korvel::mx {

// y = x · weightᵀ + bias. Parameters "weight" [output, input] and, when asked for, "bias"
// [output]; both start as float32 placeholder zeros (no memory) until a checkpoint fills them.
class Linear : public Module {
public:
    Linear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias = true);

    virtual Array operator()(const Array& x) const;
    virtual std::int64_t inputDimensions() const;
    virtual std::int64_t outputDimensions() const;

protected:
    // For subclasses that register their own parameters (a quantised layer's packed weight).
    Linear() = default;
};

// Rows of "weight" [count, dimensions] picked by integer ids of any shape; the result has the
// ids' shape plus the dimension axis. The table starts as float32 placeholder zeros.
class Embedding : public Module {
public:
    Embedding(std::int64_t count, std::int64_t dimensions);

    virtual Array operator()(const Array& ids) const;
    // x · weightᵀ: the table used as an output projection tied to the embedding.
    virtual Array as_linear(const Array& x) const;

protected:
    Embedding() = default;
};

}  // namespace korvel::mx
