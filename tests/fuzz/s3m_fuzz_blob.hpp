// Byte layout shared by the S3M fuzz target and its seed generator: a small header choosing the
// counts, then every span carved from the rest. Each span is copied into its own allocation so
// that a read past a span's end is caught by the address sanitizer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/soundkit/s3m_image.hpp"

namespace retrace::kit::fuzz {

// Header: channel count, flags, global volume, speed, tempo, order count, instrument count,
// pattern count (9 bytes: the order count takes two), 32 panning bytes. Then the orders; per instrument a u16 record size,
// the record, a u16 sample size, the sample; per pattern a u16 span size and the span.
struct Blob {
  std::uint8_t channelCount = 0, flags = 0, globalVolume = 0, speed = 0, tempo = 0;
  std::array<std::int8_t, 32> panning{};
  std::vector<std::uint8_t> orders;
  std::vector<std::vector<std::uint8_t>> records, samples, patterns;

  // Views into the vectors above; valid while the blob lives and is not changed.
  std::vector<InstrumentView> instrumentViews;
  std::vector<std::span<const std::uint8_t>> patternViews;
  ModuleView view;

  void Parse(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    auto u16 = [&]() -> std::size_t { const std::size_t lo = byte(); return lo | (std::size_t{byte()} << 8); };
    auto take = [&](std::size_t n) {
      n = std::min(n, size - std::min(at, size));
      std::vector<std::uint8_t> v(data + at, data + at + n);
      at += n;
      return v;
    };
    channelCount = byte();
    flags = byte();
    globalVolume = byte();
    speed = byte();
    tempo = byte();
    const std::size_t orderLow = byte();
    const std::size_t orderCount = orderLow + (byte() & 1) * 256;  // up to 511: past the limit too
    const std::size_t instrumentCount = byte() % 8;
    const std::size_t patternCount = byte() % 8;
    for (auto& p : panning) p = static_cast<std::int8_t>(byte());
    orders = take(orderCount);
    for (std::size_t i = 0; i < instrumentCount; ++i) {
      records.push_back(take(u16() % 80));
      samples.push_back(take(u16()));
    }
    for (std::size_t i = 0; i < patternCount; ++i) patterns.push_back(take(u16()));
    MakeView();
  }

  void MakeView() {
    instrumentViews.clear();
    for (std::size_t i = 0; i < records.size(); ++i) instrumentViews.push_back({records[i], samples[i]});
    patternViews.assign(patterns.begin(), patterns.end());
    view = {};
    view.flags = flags;
    view.globalVolume = globalVolume;
    view.initialSpeed = speed;
    view.initialTempo = tempo;
    view.channelCount = channelCount;
    view.channelPanning = panning;
    view.orders = orders;
    view.instruments = instrumentViews;
    view.patterns = patternViews;
  }

  std::vector<std::uint8_t> Serialize() const {
    std::vector<std::uint8_t> out{channelCount, flags, globalVolume, speed, tempo,
                                  static_cast<std::uint8_t>(orders.size() & 0xFF),
                                  static_cast<std::uint8_t>(orders.size() >> 8),
                                  static_cast<std::uint8_t>(records.size()),
                                  static_cast<std::uint8_t>(patterns.size())};
    for (auto p : panning) out.push_back(static_cast<std::uint8_t>(p));
    out.insert(out.end(), orders.begin(), orders.end());
    auto put = [&](const std::vector<std::uint8_t>& v) {
      out.push_back(static_cast<std::uint8_t>(v.size() & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
      out.insert(out.end(), v.begin(), v.end());
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
      put(records[i]);
      put(samples[i]);
    }
    for (const auto& p : patterns) put(p);
    return out;
  }
};

}  // namespace retrace::kit::fuzz
