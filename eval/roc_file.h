// The ROC file: the curves whose areas a run prints, as a table or as a plot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data/file_writer.h"
#include "eval/auc.h"

namespace redfinch {

// What the ROC file's writer stops with.
inline constexpr char kRocWriteFailure[] = "Couldn't write ROC file.";

// Writes the points of one curve, or of a cross-validation's curves (one per fold), as they come.
// The table: tab-separated, a header, then a row per point, "threshold fpr tpr" (with the fold
// first in cross-validation), the numbers in the shortest text that reads back to the same
// double ("inf" and "nan" for those). A name ending in ".svg" gets a plot instead: the curves,
// the diagonal, axes with ticks and labels, and each curve's AUC in the legend. The file is
// written like the scores file: to a temporary, renamed into place by Commit, and any failure
// stops the program with "Couldn't write ROC file.".
class CRocFile {
 public:
  // folds: the number of a cross-validation's curves, one per fold from fold 0; 0 for the one
  // curve of a test.
  CRocFile(const std::string& fileName, std::int32_t folds);

  // The next point of the current curve.
  void Point(const RocPoint& point);
  // Ends the current curve, whose area is auc; the next point starts the next one.
  void EndCurve(double auc);
  // Writes what is left and puts the file in place.
  void Commit();

  // Whether fileName names a plot.
  static bool IsPlot(const std::string& fileName);

 private:
  void WritePlotHead();
  void WritePlotCurve();
  void WritePlotLegend();

  FileWriter writer_;
  bool plot_;
  std::int32_t folds_;
  std::int32_t curve_ = 0;
  // The plot's points of the current curve, in its pixels, those less than half a pixel from the
  // one before left out; and the last point, always drawn.
  std::vector<std::pair<float, float>> kept_;
  std::pair<float, float> last_{0.0f, 0.0f};
  std::vector<double> aucs_;
};

}  // namespace redfinch
