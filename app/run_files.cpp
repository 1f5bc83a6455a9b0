/*
 * Lists, by run mode, the files a run will write and those it reads, and hands both lists to
 * RefuseInputsAsOutputs.
 */
#include <string>
#include <vector>

#include "app/options.h"
#include "data/file_writer.h"
#include "eval/predictions.h"
#include "eval/roc_file.h"
#include "model/model_file.h"

namespace redfinch {

void RefuseOutputsThatAreInputs(const CommandLineOptions& options) {
  std::vector<OutputFile> outputs;
  std::vector<std::string> inputs;
  switch (options.mode) {
    case RunMode::Train:
      outputs.push_back({options.modelFile, kModelWriteFailure});
      inputs = {options.trainFile};
      break;
    case RunMode::Predict:
      outputs.push_back({options.scoresFile, kScoresWriteFailure});
      inputs = {options.testFile, options.modelFile};
      break;
    case RunMode::TrainTest:
      // The model is written only when "-m" named it, before the scores file.
      if (options.modelNamed) outputs.push_back({options.modelFile, kModelWriteFailure});
      outputs.push_back({options.scoresFile, kScoresWriteFailure});
      // The test file is optional in this mode, so its name may be empty here and still goes into
      // the list.
      inputs = {options.trainFile, options.testFile};
      break;
    case RunMode::CrossValidation:
      // This mode adds no output of its own, so only a ROC file can be checked against the
      // training file.
      inputs = {options.trainFile};
      break;
    case RunMode::Inspect:
      return;  // it writes no file
  }
  if (!options.rocFile.empty()) outputs.push_back({options.rocFile, kRocWriteFailure});
  RefuseInputsAsOutputs(outputs, inputs);
}

}  // namespace redfinch
