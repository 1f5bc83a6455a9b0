/*
 * Writes ROC curves either as a tab-separated table or as an SVG plot, chosen once from the file
 * name. The constructor writes the head, Point takes the points of the current curve in order,
 * EndCurve closes that curve, and Commit comes last. A table row goes out as soon as its point
 * arrives, while a plot gathers thinned points and writes them at EndCurve. The SVG is built in
 * sequence, so elements opened in the head stay open until the legend closes them.
 */
#include "eval/roc_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "output/number_format.h"

namespace redfinch {

namespace {

// The plot's frame: the square of the curves, its place in the picture, and the legend beside it.
constexpr double kLeft = 84.0;
constexpr double kTop = 56.0;
constexpr double kSide = 440.0;
// 84 + 440 + 36 = 560, which makes the picture 770 wide.
constexpr double kLegendX = kLeft + kSide + 36.0;
constexpr double kWidth = kLegendX + 210.0;
constexpr double kLegendRow = 20.0;

// One colour per fold, told apart by the colour-blind too; past ten, the colours come round again
// with dashes.
constexpr const char* kColours[] = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                                    "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#7f7f7f"};
// Picked by curve / 10 while the colour is picked by curve % 10, so a pair of colour and dash
// comes back only after 40 curves.
constexpr const char* kDashes[] = {"", "8 4", "2 3", "10 3 2 3"};

double PlotX(double rate) {
  return kLeft + rate * kSide;
}
// SVG's y grows downwards, so the rate is turned over: 0 lands at 496, the bottom of the frame,
// and 1 at 56, its top.
double PlotY(double rate) {
  return kTop + (1.0 - rate) * kSide;
}

// A number for the table: the shortest text that reads back to the same double.
char* WriteExact(char* out, double value) {
  // Spelled out here because to_chars may add a sign or a suffix to a NaN, depending on the
  // library.
  if (std::isnan(value)) return std::copy_n("nan", 3, out);
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

// A pixel position with two decimals.
std::string Pixels(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// An SVG line from (x1, y1) to (x2, y2), each coordinate as Pixels writes it.
std::string SvgLine(std::string_view x1, std::string_view y1, std::string_view x2,
                    std::string_view y2) {
  std::string line = "<line x1=\"";
  line.append(x1).append("\" y1=\"").append(y1).append("\" x2=\"").append(x2);
  line.append("\" y2=\"").append(y2).append("\"/>\n");
  return line;
}

// The stroke of a curve, used for its line and its legend row alike so that the two match. Curve
// 13 gets colour 13 % 10 = 3 and dash 13 / 10 % 4 = 1, which is "8 4".
std::string Style(std::int32_t curve) {
  const auto c = static_cast<std::size_t>(curve);
  std::string style = "stroke=\"";
  style += kColours[c % std::size(kColours)];
  style += "\"";
  const char* dash = kDashes[c / std::size(kColours) % std::size(kDashes)];
  if (*dash != '\0') style += std::string(" stroke-dasharray=\"") + dash + "\"";
  return style;
}

}  // namespace

bool CRocFile::IsPlot(const std::string& fileName) {
  // The length test comes first because size() - 4 would wrap for a shorter name. Case counts: a
  // name ending in ".SVG" gets the table.
  return fileName.size() >= 4 && fileName.compare(fileName.size() - 4, 4, ".svg") == 0;
}

CRocFile::CRocFile(const std::string& fileName, std::int32_t folds)
    : writer_(fileName, kRocWriteFailure), plot_(IsPlot(fileName)), folds_(folds) {
  if (plot_) {
    WritePlotHead();
  } else {
    writer_.Write(folds_ > 0 ? "fold\tthreshold\tfpr\ttpr\n" : "threshold\tfpr\ttpr\n");
  }
}

void CRocFile::Point(const RocPoint& point) {
  if (!plot_) {
    // Room for the widest row: four fields, each followed by a tab or the newline. Fields added to
    // the row must be added here and to the constructor's heading.
    char* const start = writer_.Reserve(4 * (kMaxNumberText + 1));
    char* out = start;
    if (folds_ > 0) {
      out = WriteInteger(out, curve_);
      *out++ = '\t';
    }
    out = WriteExact(out, point.threshold);
    *out++ = '\t';
    out = WriteExact(out, point.falsePositiveRate);
    *out++ = '\t';
    out = WriteExact(out, point.truePositiveRate);
    *out++ = '\n';
    writer_.Advance(static_cast<std::size_t>(out - start));
    return;
  }
  const std::pair<float, float> at{static_cast<float>(PlotX(point.falsePositiveRate)),
                                   static_cast<float>(PlotY(point.truePositiveRate))};
  // The curve never turns back, so a point within half a pixel of the last one drawn adds
  // nothing to be seen.
  if (kept_.empty() || std::fabs(at.first - kept_.back().first) >= 0.5f ||
      std::fabs(at.second - kept_.back().second) >= 0.5f) {
    // Half a pixel is 0.5 / 440, about 0.0011 of a rate. Each kept point moves at least that far
    // along one axis, so a curve keeps some 1760 points at most, however many lines were scored.
    kept_.push_back(at);
  }
  // Remembered even when the point was not kept, so that WritePlotCurve can end the line where the
  // curve really ends.
  last_ = at;
}

// The order matters: WritePlotCurve takes its style from curve_ and its points from kept_, so both
// change only after it. Emptying kept_ also makes the next curve's first point kept whatever its
// position.
void CRocFile::EndCurve(double auc) {
  aucs_.push_back(auc);
  if (plot_) WritePlotCurve();
  kept_.clear();
  ++curve_;
}

void CRocFile::Commit() {
  if (plot_) WritePlotLegend();
  writer_.Commit();
}

void CRocFile::WritePlotHead() {
  // The legend: a heading, a row per curve, for folds their mean, and the diagonal.
  const double legendRows = folds_ > 0 ? folds_ + 3.0 : 3.0;
  // The height stands in the opening tag, so the legend's rows must be counted before any AUC is
  // known. Ten folds need 68 + 20 * 13 = 328 and the frame's 568 wins; from 23 folds on, the
  // legend makes the picture taller.
  const double height = std::max(kTop + kSide + 72.0, kTop + 12.0 + kLegendRow * legendRows);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Pixels(kWidth) + "\" height=\"" +
          Pixels(height) + "\" viewBox=\"0 0 " + Pixels(kWidth) + " " + Pixels(height) +
          "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\" font-size=\"13\">\n";
  text += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  text += "<text x=\"" + Pixels(kLeft + kSide / 2) + "\" y=\"" + Pixels(kTop - 22) +
          "\" text-anchor=\"middle\" font-size=\"17\" font-weight=\"bold\">";
  text += folds_ > 0 ? "ROC curves of " + std::to_string(folds_) + " folds" : "ROC curve";
  text += "</text>\n";
  // The grid and the ticks, every 0.1, labelled every 0.2.
  text += "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
  // The lines at 0 and 1 are left out, as the frame covers them.
  for (int k = 1; k < 10; ++k) {
    const std::string x = Pixels(PlotX(k / 10.0));
    const std::string y = Pixels(PlotY(k / 10.0));
    text += SvgLine(x, Pixels(kTop), x, Pixels(kTop + kSide));
    text += SvgLine(Pixels(kLeft), y, Pixels(kLeft + kSide), y);
  }
  text += "</g>\n<g stroke=\"black\" stroke-width=\"1\">\n";
  for (int k = 0; k <= 10; ++k) {
    const double length = k % 2 == 0 ? 7.0 : 4.0;
    const std::string x = Pixels(PlotX(k / 10.0));
    const std::string y = Pixels(PlotY(k / 10.0));
    text += SvgLine(x, Pixels(kTop + kSide), x, Pixels(kTop + kSide + length));
    text += SvgLine(Pixels(kLeft - length), y, Pixels(kLeft), y);
  }
  text += "</g>\n";
  for (int k = 0; k <= 10; k += 2) {
    char label[8];
    std::snprintf(label, sizeof label, "%.1f", k / 10.0);
    text += "<text x=\"" + Pixels(PlotX(k / 10.0)) + "\" y=\"" + Pixels(kTop + kSide + 23) +
            "\" text-anchor=\"middle\">" + label + "</text>\n";
    text += "<text x=\"" + Pixels(kLeft - 11) + "\" y=\"" + Pixels(PlotY(k / 10.0) + 4.5) +
            "\" text-anchor=\"end\">" + label + "</text>\n";
  }
  text += "<text x=\"" + Pixels(kLeft + kSide / 2) + "\" y=\"" + Pixels(kTop + kSide + 50) +
          "\" text-anchor=\"middle\" font-size=\"15\">False positive rate</text>\n";
  // The move comes before the turn, so the text turns about its own middle, beside the centre of
  // the axis.
  text += "<text transform=\"translate(" + Pixels(kLeft - 50) + " " + Pixels(kTop + kSide / 2) +
          ") rotate(-90)\" text-anchor=\"middle\" font-size=\"15\">True positive rate</text>\n";
  // Chance: the diagonal.
  text += "<line x1=\"" + Pixels(PlotX(0)) + "\" y1=\"" + Pixels(PlotY(0)) + "\" x2=\"" +
          Pixels(PlotX(1)) + "\" y2=\"" + Pixels(PlotY(1)) +
          "\" stroke=\"#999999\" stroke-width=\"1.5\" stroke-dasharray=\"6 5\"/>\n";
  // The curves go inside the frame; it is drawn over their ends.
  text += "<g fill=\"none\" stroke-width=\"2\" stroke-linejoin=\"round\">\n";
  // The group opened last is left open for the polylines of WritePlotCurve; WritePlotLegend closes
  // it.
  writer_.Write(text);
}

void CRocFile::WritePlotCurve() {
  if (kept_.empty() || kept_.back() != last_) kept_.push_back(last_);
  std::string text = "<polyline " + Style(curve_) + " points=\"";
  for (std::size_t k = 0; k < kept_.size(); ++k) {
    if (k > 0) text += ' ';
    text += Pixels(kept_[k].first) + "," + Pixels(kept_[k].second);
    // Sends the text on in pieces of about 64 KiB. The separator depends on k and not on text
    // being empty, so a point after a flush still gets its space.
    if (text.size() > (1 << 16)) {
      writer_.Write(text);
      text.clear();
    }
  }
  text += "\"/>\n";
  writer_.Write(text);
}

void CRocFile::WritePlotLegend() {
  std::string text = "</g>\n";
  text += "<rect x=\"" + Pixels(kLeft) + "\" y=\"" + Pixels(kTop) + "\" width=\"" + Pixels(kSide) +
          "\" height=\"" + Pixels(kSide) +
          "\" fill=\"none\" stroke=\"black\" stroke-width=\"1\"/>\n";
  double y = kTop + 12.0;
  const auto row = [&](const std::string& words, const std::string& style) {
    if (!style.empty()) {
      text += "<line x1=\"" + Pixels(kLegendX) + "\" y1=\"" + Pixels(y - 4.5) + "\" x2=\"" +
              Pixels(kLegendX + 28) + "\" y2=\"" + Pixels(y - 4.5) + "\" " + style +
              " stroke-width=\"2\"/>\n";
    }
    text += "<text x=\"" + Pixels(kLegendX + (style.empty() ? 0 : 36)) + "\" y=\"" + Pixels(y) +
            "\">" + words + "</text>\n";
    y += kLegendRow;
  };
  row(folds_ > 0 ? "<tspan font-weight=\"bold\">Fold AUC</tspan>"
                 : "<tspan font-weight=\"bold\">AUC</tspan>",
      "");
  double sum = 0.0;
  for (std::size_t k = 0; k < aucs_.size(); ++k) {
    sum += aucs_[k];
    const std::string auc = FormatDouble(aucs_[k]);
    row(folds_ > 0 ? std::to_string(k) + ": " + auc : auc, Style(static_cast<std::int32_t>(k)));
  }
  // The plain mean over the curves that were ended, whatever folds_ says; with none there is no
  // row and no division by zero.
  if (folds_ > 0 && !aucs_.empty()) {
    row("mean " + FormatDouble(sum / static_cast<double>(aucs_.size())), "");
  }
  // The same colour and dashes as the diagonal in WritePlotHead; change them together.
  row("chance", "stroke=\"#999999\" stroke-dasharray=\"6 5\"");
  text += "</svg>\n";
  writer_.Write(text);
}

}  // namespace redfinch
