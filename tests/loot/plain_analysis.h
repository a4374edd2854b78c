#pragma once

// The screenshot analysis written out plainly, as the form the shipped one must agree with: every
// crop of the screen classification is read, every box that passes the geometric tests has its
// slot title and label read and decided, every candidate's count strip is read, all candidates are
// scored before any is taken, and nothing is remembered between two readings. It is slow by
// design; the shipped analysis reads less and must never answer differently.

#include "loot_recognition/pipeline.h"

#include <expected>
#include <string>

namespace plain_analysis {

std::expected<loot_recognition::LootAnalysis, std::string> analyze(
    const loot_recognition::Screenshot& shot, const loot_recognition::Recognizer& ocr);

}
