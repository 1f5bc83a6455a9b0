// The steps of the modes that are timed or reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "eval/predictions.h"
#include "model/classifier.h"
#include "model/weights.h"

namespace redfinch {

// Trains a new model on every line of trainFile and reports the training time unless quiet.
std::unique_ptr<CWeights> RunTrain(const std::string& trainFile, std::int64_t lineCount,
                                   std::int64_t dimension, Labels labels = Labels::kMinusOneOne);

// Trains on the first trainLines lines of trainFile, scores testRange of testFile, and reports
// both times unless quiet.
std::unique_ptr<CPredictions> RunTrainTest(const std::string& trainFile, std::int64_t trainLines,
                                           const std::string& testFile, LineRange testRange,
                                           std::int64_t dimension,
                                           Labels labels = Labels::kMinusOneOne);

// The AUC of the scored lines, and their curve written to rocFile when one is named.
double AucWithCurve(const CPredictions& predictions, const std::string& rocFile);

// Prints "Acc: <accuracy> / AUC: <auc>" with both as percentages, the report of the modes that
// score a test set.
void PrintAccuracyAndAuc(double accuracy, double auc);

// Prints the cross-validation header, one row per fold as foldAuc(0), foldAuc(1), ... come in,
// and the summary (or only "mean,deviation" when quiet).
void PrintCrossValidation(std::int32_t folds, const std::function<double(std::int32_t)>& foldAuc);

}  // namespace redfinch
