// The steps of the train and train-test modes that are timed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "eval/predictions.h"
#include "model/classifier.h"

namespace redfinch {

// Trains a new model on every line of trainFile and reports the training time unless quiet.
std::unique_ptr<CSparrowhawk> RunTrain(const std::string& trainFile, std::int64_t lineCount,
                                       std::int64_t dimension);

// Trains on the first trainLines lines of trainFile, scores testRange of testFile, and reports
// both times unless quiet.
std::unique_ptr<CPredictions> RunTrainTest(const std::string& trainFile, std::int64_t trainLines,
                                           const std::string& testFile, LineRange testRange,
                                           std::int64_t dimension);

}  // namespace redfinch
