#include "reference/reference.h"

#include "app/modes.h"
#include "eval/cross_validation.h"

namespace redfinch {

void CrossValidate(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                   std::int32_t folds) {
  CFoldEvaluator evaluator(fileName, lineCount, dimension, folds);
  PrintCrossValidation(folds, [&](std::int32_t fold) { return evaluator.Evaluate(fold); });
}

}  // namespace redfinch
