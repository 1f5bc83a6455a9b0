/*
 * Writes the help, banner and version texts to standard output. The help and the logo are arrays
 * of finished texts that carry their own line feeds and go through WriteTexts. The notice lines
 * under the logo are kept without padding or line feed, and WritePadded adds both as it writes
 * them. A new text must follow the convention of the array it joins, or its line feed is missing
 * or doubled.
 */
#include "app/screens.h"

#include <string>

#include "output/settings.h"
#include "output/tee_log.h"

namespace redfinch {

namespace {

// Each screen is written as its texts, one after another, with nothing between them.
void WriteTexts(const char* const* texts, int count) {
  // Looked up once, before the loop, so an array is written whole or not at all.
  if (!CurrentSettings().reporting) return;
  for (int i = 0; i < count; ++i)
    WriteStandardOutput(texts[i]);
}

// The count passed to WriteTexts comes from sizeof, so a line can be added or removed here without
// changing anything else.
constexpr const char* kHelpTexts[] = {
    "Usage: redfinch.exe --<mode> <options>\n\n",
    "There are three modes in which the program can operate:\n",
    "\t--cv: Cross-validation mode (default)\n",
    "\t\tRequisites  : [-tr trainfile] location of the training data file\n",
    "\t\tOptional    : [-v 5]          specify number of folds\n",
    "\t\tOutput      : AUC and standard deviation over all folds.\n",
    "  --train: Train mode\n",
    "\t\tRequisites : [-tr trainfile] location of the training data file\n",
    "\t\tOptional   : [-m modelfile]  location of the model file\n",
    "\t\tOutput     : trains a model to a model file\n",
    "  --predict: Predict mode\n",
    "\t\tRequisites : [-m model]     location of the model file\n",
    "\t\t             [-te testfile] location of the testing data file\n",
    "\t\tOptional   : [-o scores]    output scores to file \n",
    "\t\tOutputs    : will load a model make predictions on the testdata\n",
    "  --traintest: Train-test mode\n",
    "\t\tRequisites : [-tr trainfile] location of the training data file \n",
    "\t\tOutputs    : Will train a model and output the model file to a location.\n",
    "\t\t             Will also make predictions on the data based on the model.\n",
    "\t\t             If no test file is given a 2/3 split is chosen.\n",
    "\t\tOptional   : [-m modelfile] location of the model file\n",
    "\t\t             [-o scores]    output scores to file \n",
    "\t\t             [-te testfile] location of the testdata\n",
    "Example: sparrowhawk.exe --train   -tr trainfile -m modelfile\n",
    "         sparrowhawk.exe --predict -te testfile -m modelfile \n",
};

// The logo and an empty line.
constexpr const char* kLogoTexts[] = {
    "    /\\.                               \n",
    "   /  \\`.    R E D   F I N C H        \n",
    "  /    \\ `.          for sparse data  \n",
    " /______\\/                            \n",
    "\n",
};

// The notice block: the terms, how to cite the program, and where to report problems. Each line
// keeps its width, padded with blanks; the citation's first line is made with the version.
constexpr int kTermsWidth = 63;
// No line feeds here: WritePadded appends one to each text after filling it to kTermsWidth.
constexpr const char* kTermsTexts[] = {
    "Redfinch is free software under the MIT licence: you may use,",
    "copy, change and share it as the LICENSE file that comes with",
    "it says. It comes without any warranty. Please cite it thus:",
    "",
};
// The quoted name and the words after the version take 37 characters. A version of 5 characters
// makes 42, so 19 blanks follow; one longer than 24 would push the line past this width.
constexpr int kCitationWidth = 61;
// Already holds its blanks and line feed, so it is written as it is; WritePadded would add a
// second line feed.
constexpr const char* kCitationEnd = "2026.   \t\t\t\t                                          \n";
constexpr const char* kQuestions =
    "\nQuestions, comments and suggestions should be directed to:  \n";
// Widths count characters, and the tab that opens each contact line counts as one, though a
// terminal shows it wider.
constexpr int kContactWidth = 61;
constexpr const char* kContactTexts[] = {
    "\t The Redfinch developers. Report problems as README.md",
    "\t says under \"Reporting problems\": give the command line,",
    "\t the version (redfinch --version), what happened, what you",
    "\t expected, and where you can a small data file that shows",
    "\t it. Questions and suggestions are welcome the same way.",
    "\t <README.md, \"Reporting problems\">",
};

// text padded with blanks to width characters, and a line feed.
void WritePadded(const std::string& text, int width) {
  std::string line = text;
  // Only ever lengthens: without the test, resize would cut a longer text down to width.
  if (line.size() < static_cast<std::size_t>(width)) line.resize(width, ' ');
  line += '\n';
  WriteStandardOutput(line);
}

}  // namespace

void PrintHelp() {
  // The division gives the number of texts only while kHelpTexts is an array; with a pointer it
  // would be wrong.
  WriteTexts(kHelpTexts, sizeof kHelpTexts / sizeof kHelpTexts[0]);
}

void PrintBanner() {
  WriteTexts(kLogoTexts, sizeof kLogoTexts / sizeof kLogoTexts[0]);
  for (const char* text : kTermsTexts)
    WritePadded(text, kTermsWidth);
  // The pieces are joined at compile time, which needs REDFINCH_VERSION to be a string literal.
  WritePadded("\"Redfinch " REDFINCH_VERSION "\", The Redfinch developers,", kCitationWidth);
  WriteStandardOutput(kCitationEnd);
  WriteStandardOutput(kQuestions);
  for (const char* text : kContactTexts)
    WritePadded(text, kContactWidth);
}

void PrintVersion() {
  WriteStandardOutput("redfinch " REDFINCH_VERSION "\n");
}

}  // namespace redfinch
