#include "KORVELArray/Linear.h"

#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Selection.h"

namespace korvel::mx {

Linear::Linear(std::int64_t inputDimensions, std::int64_t outputDimensions, bool bias) {
    registerParameter("weight", placeholder({outputDimensions, inputDimensions}));
    if (bias) registerParameter("bias", placeholder({outputDimensions}));
}

Array Linear::operator()(const Array& x) const {
    const Array weightT = transpose(parameter("weight"));
    if (hasParameter("bias")) return addmm(parameter("bias"), x, weightT);
    return matmul(x, weightT);
}

std::int64_t Linear::inputDimensions() const { return parameter("weight").shape(1); }
std::int64_t Linear::outputDimensions() const { return parameter("weight").shape(0); }

Embedding::Embedding(std::int64_t count, std::int64_t dimensions) {
    registerParameter("weight", placeholder({count, dimensions}));
}

Array Embedding::operator()(const Array& ids) const { return take(parameter("weight"), ids, 0); }

Array Embedding::as_linear(const Array& x) const { return matmul(x, transpose(parameter("weight"))); }

}  // namespace korvel::mx
