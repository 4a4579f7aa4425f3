// Changes one number of a map file in its text, the way a person would
// with an editor: the value's own characters are replaced and nothing else
// moves. Comments, order, spacing, line ends and the other rules stay byte
// for byte as they were, so a file kept under version control shows a
// one-number diff after a tuning.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace map {

enum class EditError {
    none,
    unreadable,     // the file is not TOML (or not a map's shape where the rule is)
    unknownRule,    // no rule with that address or name
    ambiguousRule,  // two rules answer to that address or name
    unknownKey,     // not a key this editor changes
    badValue,       // not a finite number, or not as many as the key takes
    notInPlace,     // the change did not read back as asked: the file is left alone
};

struct EditResult {
    EditError error = EditError::none;
    std::string message;  // what is wrong, one line, for a person
    std::string text;     // the file's new bytes, when there is no error
};

// `rule` is a rule's `name`, an OSC rule's `address` ("/left/x") or a MIDI
// rule as the view names it ("cc = 1 on channel 1", "pitch_bend on
// channel 2"). `key` is a
// path inside the rule:
//   smooth.min_cutoff  smooth.beta  smooth.d_cutoff
//   scale (4 numbers)  clamp (2 numbers)  curve
//   dead_zone (its width)  dead_zone.width  dead_zone.center
//   threshold (on and off together)  threshold.on  threshold.off
// `values` holds one number, or as many as the key takes. A key that is
// not written is added to the rule's own table, as the last of its keys
// (a step added so runs after the rule's other steps); a key whose form
// cannot hold the change (smooth = true, threshold = 0.5 for
// threshold.on) becomes the inline table that can.
EditResult editMapValue(std::string_view text, std::string_view rule, std::string_view key,
                        const std::vector<double>& values);

// The key's numbers as the file writes them ("0.007"; a scale's four), for
// a view that shows them that way: none when the key is not written and
// its default holds (smooth = true, a threshold's on and off that differ
// asked for as one). Errors as editMapValue gives them.
struct WrittenNumbers {
    EditError error = EditError::none;
    std::string message;
    std::vector<std::string> numbers;
};
WrittenNumbers writtenNumbers(std::string_view text, std::string_view rule, std::string_view key);
// The same for many keys of many rules, the file read once: one answer for
// each (rule, key) asked, in order.
std::vector<WrittenNumbers> writtenNumbers(std::string_view text,
                                           const std::vector<std::pair<std::string, std::string>>& asked);

// The number as a map file writes it: the shortest text that reads back as
// the same double. `integer` keeps a whole number without a ".0".
std::string mapNumber(double x, bool integer);

// A measured end of a range of extent `span` as a person would type it:
// rounded to the coarsest power of ten no larger than a ten-thousandth of
// the extent, and never finer than the seven digits a float32 value holds
// at its size. The stream's values are float32, so an end the sweep
// reached is -399.99994 where the hand went to -400; a ten-thousandth of
// the extent is far below what a hand holds still, and the scale it sets
// maps within that of what the measured one would. A span that is not a
// positive finite number leaves `x` as it is.
double typedNumber(double x, double span);

// Tells one content of a file from another: a 64-bit FNV-1a hash of its
// bytes, as 16 lowercase hex digits.
std::string contentVersion(std::string_view bytes);

}  // namespace map
