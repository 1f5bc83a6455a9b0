#include "app/screens.h"

#include <cstdio>

#include "output/quiet.h"

namespace redfinch {

namespace {

// Each screen is written as its texts, one after another, with nothing between them.
void WriteTexts(const char* const* texts, int count) {
  if (!reporting) return;
  for (int i = 0; i < count; ++i)
    std::fputs(texts[i], stdout);
}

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

constexpr const char* kBannerTexts[] = {
    // The logo and an empty line.
    "    /\\.                               \n",
    "   /  \\`.    R E D   F I N C H        \n",
    "  /    \\ `.          for sparse data  \n",
    " /______\\/                            \n",
    "\n",
    // The notice block: terms of use, what to cite, whom to ask.
    "Redfinch may be used, copied and changed freely for research,  \n",
    "teaching and any other purpose. Please cite the paper below    \n",
    "in any work that you publish and that made use of Redfinch.    \n",
    "                                                               \n",
    "\"Redfinch: Bayes on sparse data\", Maintainers, R., Team, R.  \n",
    "Contributors, R.   \t\t\t\t                               \n",
    "\nQuestions, comments and suggestions should be directed to:  \n",
    "\t Maintainers, R.                                            \n",
    "\t Redfinch Project                                           \n",
    "\t Redfinch Maintainers Group                                 \n",
    "\t 1 Example Street                                           \n",
    "\t 00000 Example City, Nowhere                                \n",
    "\t <maintainers@example.org>                                  \n",
};

}  // namespace

void PrintHelp() {
  WriteTexts(kHelpTexts, sizeof kHelpTexts / sizeof kHelpTexts[0]);
}

void PrintBanner() {
  WriteTexts(kBannerTexts, sizeof kBannerTexts / sizeof kBannerTexts[0]);
}

}  // namespace redfinch
