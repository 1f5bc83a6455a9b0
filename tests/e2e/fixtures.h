// Small files that several end-to-end tests share, with what the program makes of them.
#pragma once

namespace redfinch::e2e {

// A model of two features. Feature 0 is masked out, so a line listing only it (or nothing) scores
// exactly 0 and is labelled -1; feature 1 adds 0.7 to the score.
inline constexpr char kTwoFeatureModel[] =
    "2 0 0 0.5 -1 -1\n"
    "0 -0.5 -0.5 -0.5 -0.5\n"
    "1 -0.2 -0.3 -0.1 -0.9\n";
// Scored with kTwoFeatureModel: a positive at 0.7 and a negative at 0.
inline constexpr char kTwoLineTest[] = "1 1:1\n-1 0:1\n";
inline constexpr char kTwoLineTestScores[] = "1 1 0.7\n-1 -1 0\n";
inline constexpr char kPerfectResult[] = "Acc: 100% / AUC: 100%\n";

}  // namespace redfinch::e2e
