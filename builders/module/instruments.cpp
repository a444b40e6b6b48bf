// The instrument reader. "instrument N" starts a block (1, 2, 3, ... in order); each line of
// the block is a key and its value, each key at most once. What each key takes and where its
// value goes is the table kKeys.
#include "builders/module/instruments.hpp"

#include <iterator>
#include <type_traits>

#include "builders/common/parameter_file.hpp"

namespace module_builder {
namespace {

using builder::Fail;

// How a key's value is written.
enum class Form {
  kReal,    // a number in low..high
  kWhole,   // a whole number in low..high
  kText,    // "quoted text" of at most `high` characters
  kChoice,  // one of a few words; the value is the word's place in the list
  kLoop,    // "none", or a start and an end in low..high
};

struct Value {
  std::vector<double> numbers;  // one (kLoop: none, or the start and the end)
  std::string text;             // kText
};

template <typename T>
void Put(T& slot, const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    slot = v.text;
  } else if constexpr (std::is_enum_v<T>) {
    slot = static_cast<T>(static_cast<int>(v.numbers[0]));
  } else {
    slot = static_cast<T>(v.numbers[0]);
  }
}

// Where a value goes: a field of the instrument record, or of its synthesiser.
template <auto field>
void Record(Instrument& in, const Value& v) { Put(in.*field, v); }

template <auto field>
void Voice(Instrument& in, const Value& v) { Put(in.synth.*field, v); }

void Loop(Instrument& in, const Value& v) {
  in.looped = !v.numbers.empty();
  if (in.looped) {
    in.loopStart = static_cast<int>(v.numbers[0]);
    in.loopEnd = static_cast<int>(v.numbers[1]);
  }
}

constexpr bool kRequired = true;
constexpr bool kOptional = false;

struct Key {
  const char* name;
  Form form;
  double low, high;
  const char* detail;  // kChoice: the words, in the order of their values; kText: what the text is
  bool required;
  void (*store)(Instrument&, const Value&);
};

constexpr Key kKeys[] = {
    // The instrument record.
    {"name", Form::kText, 0, 28, "the sample name", kRequired, Record<&Instrument::name>},
    {"file", Form::kText, 0, 12, "the sample file name", kRequired, Record<&Instrument::fileName>},
    {"length", Form::kWhole, 0, 65535, nullptr, kRequired, Record<&Instrument::length>},
    {"loop", Form::kLoop, 0, 65535, nullptr, kRequired, Loop},
    {"volume", Form::kWhole, 0, 63, nullptr, kRequired, Record<&Instrument::volume>},
    // One S3M reader keeps only 16 bits of the rate.
    {"c2rate", Form::kWhole, 1, 65535, nullptr, kRequired, Record<&Instrument::c2rate>},
    {"used", Form::kWhole, 0, 1, nullptr, kRequired, Record<&Instrument::used>},
    {"synth", Form::kChoice, 0, 0, "none voice", kRequired, Voice<&Synth::enabled>},
    // The synthesiser.
    {"seed", Form::kWhole, 1, 2147483647, nullptr, kOptional, Voice<&Synth::seed>},
    {"peak", Form::kWhole, 1, 127, nullptr, kOptional, Voice<&Synth::peak>},
    {"attack_ms", Form::kReal, 0, 10000, nullptr, kOptional, Voice<&Synth::attackMs>},
    {"decay_ms", Form::kReal, 0, 100000, nullptr, kOptional, Voice<&Synth::decayMs>},
    {"sustain", Form::kReal, 0, 1, nullptr, kOptional, Voice<&Synth::sustain>},
    {"release_ms", Form::kReal, 0, 10000, nullptr, kOptional, Voice<&Synth::releaseMs>},
    {"drive", Form::kReal, 0, 20, nullptr, kOptional, Voice<&Synth::drive>},
    {"tone", Form::kReal, 0, 10, nullptr, kOptional, Voice<&Synth::tone>},
    {"tone_ms", Form::kReal, 0, 100000, nullptr, kOptional, Voice<&Synth::toneMs>},
    {"wave", Form::kChoice, 0, 0, "sine triangle saw square", kOptional, Voice<&Synth::wave>},
    {"pitch_hz", Form::kReal, 1, 20000, nullptr, kOptional, Voice<&Synth::pitchHz>},
    {"pitch_end_hz", Form::kReal, 1, 20000, nullptr, kOptional, Voice<&Synth::pitchEndHz>},
    {"pitch_ms", Form::kReal, 0, 100000, nullptr, kOptional, Voice<&Synth::pitchMs>},
    {"start_phase", Form::kReal, 0, 1, nullptr, kOptional, Voice<&Synth::startPhase>},
    {"loop_cycles", Form::kWhole, 1, 1000, nullptr, kOptional, Voice<&Synth::loopCycles>},
    {"cutoff_hz", Form::kReal, 0, 100000, nullptr, kOptional, Voice<&Synth::cutoffHz>},
    {"cutoff_end_hz", Form::kReal, 1, 100000, nullptr, kOptional, Voice<&Synth::cutoffEndHz>},
    {"cutoff_ms", Form::kReal, 0, 100000, nullptr, kOptional, Voice<&Synth::cutoffMs>},
    {"damping", Form::kReal, 0, 10000, nullptr, kOptional, Voice<&Synth::damping>},
    {"detune_cents", Form::kReal, 0, 100, nullptr, kOptional, Voice<&Synth::detuneCents>},
    {"noise", Form::kReal, 0, 10, nullptr, kOptional, Voice<&Synth::noise>},
    {"noise_ms", Form::kReal, 0, 100000, nullptr, kOptional, Voice<&Synth::noiseMs>},
    {"noise_hz", Form::kReal, 1, 100000, nullptr, kOptional, Voice<&Synth::noiseHz>},
    {"noise_q", Form::kReal, 0.1, 50, nullptr, kOptional, Voice<&Synth::noiseQ>},
    {"noise_filter", Form::kChoice, 0, 0, "lowpass bandpass highpass", kOptional, Voice<&Synth::noiseFilter>},
};
constexpr size_t kKeyCount = std::size(kKeys);

// The place of `word` among the key's words.
double Choice(const Key& key, const std::string& word, int line) {
  const auto words = builder::SplitWords(line, key.detail, false);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<double>(i);
  }
  std::string all = words.front();
  for (size_t i = 1; i < words.size(); ++i) all += (i + 1 < words.size() ? ", " : " or ") + words[i];
  Fail(line, "'" + std::string(key.name) + "' is " + all);
}

Value ReadValue(const Key& key, builder::Fields& f) {
  const std::string name = key.name;
  Value v;
  if (key.form == Form::kLoop) {
    if (f.Left() == 1 && f.Word("loop") == "none") return v;
    if (f.Left() != 2) Fail(f.Line(), "'" + name + "' takes 'none' or a start and an end");
    const int low = static_cast<int>(key.low), high = static_cast<int>(key.high);
    v.numbers.push_back(f.Integer("loop start", low, high));
    v.numbers.push_back(f.Integer("loop end", low, high));
    return v;
  }
  if (!f.More()) Fail(f.Line(), "'" + name + "' takes one value");
  switch (key.form) {
    case Form::kReal:
      v.numbers.push_back(f.Number(key.name, key.low, key.high));
      break;
    case Form::kWhole:
      v.numbers.push_back(f.Integer(key.name, static_cast<int>(key.low), static_cast<int>(key.high)));
      break;
    case Form::kText:
      v.text = f.Text(key.detail, static_cast<size_t>(key.high));
      break;
    case Form::kChoice:
      v.numbers.push_back(Choice(key, f.Word(key.name), f.Line()));
      break;
    case Form::kLoop:
      break;
  }
  f.End();
  return v;
}

const Key& FindKey(const builder::Command& c) {
  for (const Key& key : kKeys) {
    if (c.name == key.name) return key;
  }
  Fail(c.line, "unknown key '" + c.name + "'");
}

// The checks of one instrument once its block has been read; `end` is the line where the
// block ends.
void CheckInstrument(const Instrument& in, const std::vector<bool>& seen, int end) {
  for (size_t k = 0; k < kKeyCount; ++k) {
    if (kKeys[k].required && !seen[k]) {
      Fail(end, "instrument " + std::to_string(in.number) + " lacks '" + kKeys[k].name + "'");
    }
  }
  const Synth& s = in.synth;
  if (in.looped) {
    if (!(in.loopStart < in.loopEnd && in.loopEnd == in.length)) {
      Fail(in.line, "a looped sample needs loop start < loop end = length");
    }
    if (s.enabled) {
      // The loop repeats whole cycles of a steady tone; anything that changes
      // after the loop start would make it click.
      if (s.loopCycles <= 0) Fail(in.line, "a looped tone needs 'loop_cycles'");
      if (s.pitchHz != 0) Fail(in.line, "a looped tone takes its pitch from 'loop_cycles', not 'pitch_hz'");
      if (s.noise != 0) Fail(in.line, "a looped tone cannot carry noise");
      if (s.detuneCents != 0) Fail(in.line, "a looped tone cannot be detuned");
      if (s.releaseMs != 0) Fail(in.line, "a looped tone has no release");
    }
  } else if (s.enabled) {
    if (s.loopCycles != 0) Fail(in.line, "'loop_cycles' is only for looped samples");
    if (s.tone != 0 && s.pitchHz <= 0) Fail(in.line, "a tone needs 'pitch_hz'");
  }
  if (in.used == 1 && in.length > 0 && !s.enabled) {
    Fail(in.line, "a used instrument with sample bytes needs a synthesiser ('synth voice')");
  }
  if (s.enabled && s.tone == 0 && s.noise == 0) Fail(in.line, "the synthesiser has neither 'tone' nor 'noise'");
  if (s.enabled && s.noise > 0 && s.noiseHz >= 0.5 * static_cast<double>(in.c2rate)) {
    Fail(in.line, "'noise_hz' must lie below half of 'c2rate'");
  }
}

}  // namespace

std::vector<Instrument> ReadInstruments(const std::string& file) {
  return builder::InFile(file, [&] {
    const auto commands = builder::ReadCommands(file);
    std::vector<Instrument> list;
    std::vector<bool> seen;
    for (const builder::Command& c : commands) {
      builder::Fields f(c);
      if (c.name == "instrument") {
        if (!list.empty()) CheckInstrument(list.back(), seen, c.line);
        if (f.Left() != 1) Fail(c.line, "'instrument' takes its number");
        const int number = f.Integer("instrument number", 1, 99);
        if (number != static_cast<int>(list.size()) + 1) {
          Fail(c.line, "expected instrument " + std::to_string(list.size() + 1) +
                           " (instruments are listed 1, 2, 3, ... in order)");
        }
        list.push_back(Instrument{.file = file, .number = number, .line = c.line});
        seen.assign(kKeyCount, false);
        continue;
      }
      if (list.empty()) Fail(c.line, "'" + c.name + "' before the first 'instrument' line");
      const Key& key = FindKey(c);
      const size_t k = static_cast<size_t>(&key - kKeys);
      if (seen[k]) Fail(c.line, "'" + c.name + "' is given twice");
      seen[k] = true;
      key.store(list.back(), ReadValue(key, f));
    }
    if (list.empty()) Fail(0, "no instruments");
    const builder::Command& last = commands.back();
    CheckInstrument(list.back(), seen, last.fields.empty() ? last.line : last.fields.back().line);
    return list;
  });
}

}  // namespace module_builder
