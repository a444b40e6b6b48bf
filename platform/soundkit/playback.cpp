// Samples registered with the device, the kit's memory blocks, module playback and the audio
// the device plays. SongPlay turns the loaded module into a standard S3M image and plays it
// with the renderer; SongInfo reports the row that is being heard.
#include "platform/soundkit/playback.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "platform/soundkit/kit.hpp"
#include "platform/soundkit/s3m_image.hpp"
#include "platform/soundkit/song_renderer.hpp"

namespace retrace {
namespace kit {
namespace {

struct Sample {
  const uint8_t* data = nullptr;
  uint16_t length = 0;
  uint16_t loopStart = 0;
  uint16_t loopEnd = 0;
  uint8_t volume = 0;
  bool looped = false;
  bool inUse = false;
};

// A mixing device has 256 sample slots; handle h is slot h - 1.
constexpr int SampleSlots = 256;
Sample samples[SampleSlots];

std::mutex blockLock;
std::map<void*, size_t> blocks;

// The song being played. The audio thread renders under playLock; the show thread swaps
// the song in and out under it and reads the renderer's timeline (which has its own lock).
struct Song {
  SongRenderer renderer;
  std::vector<std::array<std::array<uint8_t, kS3mMaxChannels>, kRowsPerPattern>> flags;  // per pattern
  uint16_t channels = 0;
  PlayerInfo info{};
  bool started = false;     // under playLock: the device has pulled the song's first frame
  uint64_t firstFrame = 0;  // the device's output frame that held it
};
std::mutex playLock;
std::unique_ptr<Song> playing;
uint8_t* playingModule = nullptr;
// Frames the device has pulled since it was opened, silence before the song included: the
// device counts what is audible in these frames, the song's timeline in its own.
uint64_t pulledFrames = 0;  // under playLock

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int32_t Read32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

uint16_t KitCode(uint16_t s3mCode) {
  switch (s3mCode) {
    case kS3mOk: return soundOk;
    case kS3mBadChannelCount: return soundInvalidChannels;
    case kS3mBadOrderList: return soundInvalidOrders;
    case kS3mBadInstrument: return soundInvalidInstrument;
    case kS3mBadPatternLength:
    case kS3mBadPatternRows:
    case kS3mBadPatternEntry:
    case kS3mBadPatternChannel: return soundInvalidPatterns;
    default: return soundInvalidModule;
  }
}


// The bytes from `offset` (relative to the module) to the end of the heap block holding them.
bool Resolve(uint8_t* module, int32_t offset, size_t want, std::span<const uint8_t>& out) {
  uint8_t* block = nullptr;
  size_t blockSize = 0;
  uint8_t* p = module + offset;
  if (!platform::HeapBlockExtent(p, &block, &blockSize)) return false;
  const size_t available = blockSize - static_cast<size_t>(p - block);
  if (want > available) return false;
  out = std::span<const uint8_t>(p, available);
  return true;
}

// Builds the view of a loaded module, checking that every part lies in conventional memory
// the module owns.
uint16_t ViewModule(uint8_t* module, ModuleView& view, std::vector<InstrumentView>& instruments,
                    std::vector<std::span<const uint8_t>>& patterns, std::vector<uint8_t>& name) {
  using namespace module_layout;
  std::span<const uint8_t> header;
  if (!Resolve(module, 0, HeaderBytes, header)) return soundInvalidModule;
  if (std::memcmp(module, "SCRM", 4) != 0) return soundInvalidModule;
  const uint16_t songLength = Read16(module + SongLength);
  const uint16_t instrumentCount = Read16(module + InstrumentCount);
  const uint16_t patternCount = Read16(module + PatternCount);
  const uint16_t channelCount = Read16(module + ChannelCount);
  if (channelCount < 1 || channelCount > MaxChannels) return soundInvalidChannels;
  if (songLength == 0 || songLength > kS3mMaxOrders) return soundInvalidOrders;
  if (instrumentCount > kS3mMaxInstruments || patternCount > kS3mMaxPatterns) return soundInvalidModule;

  name.assign(module + Name, module + Name + 28);
  view.name = name;
  view.flags = Read16(module + Flags);
  view.globalVolume = module[GlobalVolume];
  view.initialSpeed = module[InitialSpeed];
  view.initialTempo = module[InitialTempo];
  view.channelCount = channelCount;
  view.channelPanning = std::span<const int8_t>(reinterpret_cast<const int8_t*>(module + ChannelPanning), 32);

  std::span<const uint8_t> orders;
  if (!Resolve(module, Read32(module + Orders), songLength, orders)) return soundInvalidOrders;
  view.orders = orders.first(songLength);

  std::span<const uint8_t> records;
  if (!Resolve(module, Read32(module + Instruments), size_t{InstrumentBytes} * instrumentCount, records))
    return soundInvalidInstrument;
  instruments.clear();
  for (uint16_t i = 0; i < instrumentCount; ++i) {
    const uint8_t* record = records.data() + size_t{InstrumentBytes} * i;
    InstrumentView iv;
    iv.record = std::span<const uint8_t>(record, InstrumentBytes);
    if (Read16(record + SampleHandle) != 0) {
      std::span<const uint8_t> data;
      const uint16_t length = Read16(record + SampleLength);
      if (!Resolve(module, Read32(record + SampleData), length, data)) return soundInvalidInstrument;
      iv.sample = data.first(length);
    }
    instruments.push_back(iv);
  }
  view.instruments = instruments;

  // The pattern table is its own block; its entries designate pattern blocks.
  std::span<const uint8_t> table;
  patterns.clear();
  if (patternCount > 0) {
    if (!Resolve(module, Read32(module + Patterns), size_t{4} * patternCount, table)) return soundInvalidPatterns;
    for (uint16_t i = 0; i < patternCount; ++i) {
      std::span<const uint8_t> block;
      const int32_t entry = Read32(table.data() + 4 * i);
      if (entry == 0) {
        patterns.emplace_back();  // no pattern: its rows bring no entries
        continue;
      }
      if (!Resolve(module, entry, 2, block)) return soundInvalidPatterns;
      patterns.push_back(block);
    }
  }
  view.patterns = patterns;
  return soundOk;
}

void ReduceToFormat(int16_t* stereo, size_t frames) {
  const OutputFormat format = Config.format;
  if (format == OutputFormat::Stereo16) return;
  const bool mono = format == OutputFormat::Mono16 || format == OutputFormat::Mono8;
  const bool eight = format == OutputFormat::Stereo8 || format == OutputFormat::Mono8;
  for (size_t i = 0; i < frames; ++i) {
    int l = stereo[2 * i], r = stereo[2 * i + 1];
    if (mono) l = r = (l + r) / 2;
    if (eight) {
      l = l / 256 * 256;
      r = r / 256 * 256;
    }
    stereo[2 * i] = static_cast<int16_t>(l);
    stereo[2 * i + 1] = static_cast<int16_t>(r);
  }
}

}  // namespace

bool FreeBlock(void* block) {
  std::lock_guard lock(blockLock);
  auto it = blocks.find(block);
  if (it == blocks.end()) return false;
  HeapFreeMem(block, it->second);
  blocks.erase(it);
  return true;
}

void RecordBlock(void* block, size_t size) {
  std::lock_guard lock(blockLock);
  blocks[block] = size;
}

void StopPlayback() {
  std::unique_ptr<Song> stopped;
  {
    std::lock_guard lock(playLock);
    stopped = std::move(playing);
    playingModule = nullptr;
  }
}

void ReleaseSamples() {
  for (Sample& s : samples) s = Sample{};
  std::lock_guard lock(blockLock);
  blocks.clear();
}

void ResetOutputCount() {
  std::lock_guard lock(playLock);
  pulledFrames = 0;
}

void AudioPull(int16_t* stereo, size_t frames) {
  std::lock_guard lock(playLock);
  if (playing) {
    if (!playing->started) {
      playing->started = true;
      playing->firstFrame = pulledFrames;
    }
    playing->renderer.Render(stereo, frames);
    ReduceToFormat(stereo, frames);
  } else {
    std::memset(stereo, 0, frames * 2 * sizeof(int16_t));
  }
  pulledFrames += frames;
}

}  // namespace kit

uint16_t SampleAdd(uint8_t* data, uint16_t type, uint16_t length, uint16_t loopStart, uint16_t loopEnd,
                   uint8_t volume, uint8_t looped, uint8_t copy, uint16_t* handle) {
  platform::CurrentObserver().Trace("SampleAdd " + std::to_string(length));
  if (uint16_t failure = platform::CurrentObserver().InjectedFailure("SampleAdd")) return failure;
  if (!kit::Initialised) return soundNotInitialised;
  if (!handle || (!data && length > 0)) return soundInvalidArguments;
  if (type != 1) return soundInvalidInstrument;
  if (looped && (loopStart >= loopEnd || loopEnd > length)) return soundInvalidInstrument;
  (void)copy;  // the device mixes from the caller's bytes either way; they stay in place
  for (int slot = 0; slot < kit::SampleSlots; ++slot) {
    kit::Sample& s = kit::samples[slot];
    if (s.inUse) continue;
    s = kit::Sample{data, length, loopStart, loopEnd, volume, looped != 0, true};
    *handle = static_cast<uint16_t>(slot + 1);
    return soundOk;
  }
  return soundOutOfHandles;
}

uint16_t SampleRemove(uint16_t handle) {
  platform::CurrentObserver().Trace("SampleRemove " + std::to_string(handle));
  if (uint16_t failure = platform::CurrentObserver().InjectedFailure("SampleRemove")) return failure;
  if (handle == 0 || handle > kit::SampleSlots || !kit::samples[handle - 1].inUse) return soundInvalidHandle;
  kit::samples[handle - 1] = kit::Sample{};
  return soundOk;
}

uint16_t SongPlay(uint8_t* module, uint16_t extraChannels) {
  platform::CurrentObserver().Trace("SongPlay");
  if (uint16_t failure = platform::CurrentObserver().InjectedFailure("SongPlay")) return failure;
  if (!kit::Initialised) return soundNotInitialised;
  {
    std::lock_guard lock(kit::playLock);
    if (kit::playing) return soundSongPlaying;
  }
  if (!module) return soundInvalidArguments;

  kit::ModuleView view;
  std::vector<kit::InstrumentView> instruments;
  std::vector<std::span<const uint8_t>> patterns;
  std::vector<uint8_t> name;
  if (uint16_t code = kit::ViewModule(module, view, instruments, patterns, name)) return code;
  if (view.channelCount + extraChannels > MaxChannels) return soundInvalidChannels;
  // Only registered samples sound: an instrument whose handle the device does not know is silent.
  for (auto& iv : instruments) {
    const uint16_t handle = kit::Read16(iv.record.data() + module_layout::SampleHandle);
    if (handle != 0 && (handle > kit::SampleSlots || !kit::samples[handle - 1].inUse)) return soundInvalidHandle;
  }

  std::vector<uint8_t> s3m;
  if (uint16_t code = kit::BuildS3mImage(view, s3m)) return kit::KitCode(code);

  auto song = std::make_unique<kit::Song>();
  song->channels = view.channelCount;
  song->flags.resize(patterns.size());
  for (size_t p = 0; p < patterns.size(); ++p) {
    uint8_t flags[kit::kRowsPerPattern][kit::kS3mMaxChannels] = {};
    if (!patterns[p].empty()) kit::PatternFlags(patterns[p], view.channelCount, flags);
    for (size_t r = 0; r < kit::kRowsPerPattern; ++r)
      std::memcpy(song->flags[p][r].data(), flags[r], kit::kS3mMaxChannels);
  }
  std::string error;
  if (!song->renderer.Open(s3m, kit::Config.rate, kit::Config.interpolation, error)) {
    platform::CurrentObserver().Trace("SongPlay: " + error);
    return soundPlayerFailure;
  }
  platform::CurrentObserver().SongGiven(s3m.data(), s3m.size());
  std::lock_guard lock(kit::playLock);
  kit::playing = std::move(song);
  kit::playingModule = module;
  return soundOk;
}

uint16_t SongStop(uint8_t* module) {
  platform::CurrentObserver().Trace("SongStop");
  if (uint16_t failure = platform::CurrentObserver().InjectedFailure("SongStop")) return failure;
  {
    std::lock_guard lock(kit::playLock);
    if (!kit::playing || kit::playingModule != module) return soundNotPlaying;
  }
  kit::StopPlayback();
  return soundOk;
}

namespace kit {
namespace {

// The song playing and the device's frame that held its first sample (0 before the device
// pulled it); null when no song plays.
Song* PlayingSong(uint64_t& firstFrame) {
  std::lock_guard lock(playLock);
  firstFrame = playing && playing->started ? playing->firstFrame : 0;
  return playing.get();
}

// The device's frames that will have been heard when the picture the show draws next is seen:
// those heard now and those played until then.
uint64_t FramesHeardWithPicture() {
  platform::Backend& backend = platform::CurrentBackend();
  const double ahead = std::max(0.0, backend.PictureDelay());
  return backend.FramesHeard() + static_cast<uint64_t>(ahead * Config.rate);
}

// The row heard with the next picture: the device's frames heard by then, less the frames it
// played before the song, less the delay set on the setup screen.
RowPosition HeardRow(const Song& song, uint64_t firstFrame) {
  const int64_t delay = static_cast<int64_t>(Config.soundDelayMs) * Config.rate / 1000;
  const int64_t heard = static_cast<int64_t>(FramesHeardWithPicture()) - static_cast<int64_t>(firstFrame) - delay;
  return song.renderer.RowAt(heard <= 0 ? 0 : static_cast<uint64_t>(heard - 1));
}

}  // namespace
}  // namespace kit

bool platform::SongRowHeard(uint16_t& position, uint16_t& row) {
  uint64_t firstFrame = 0;
  const kit::Song* song = kit::PlayingSong(firstFrame);
  if (!song) return false;
  const kit::RowPosition heard = kit::HeardRow(*song, firstFrame);
  position = heard.position;
  row = heard.row;
  return true;
}

uint16_t SongInfo(PlayerInfo** info) {
  if (!info) return soundInvalidArguments;
  uint64_t firstFrame = 0;
  kit::Song* song = kit::PlayingSong(firstFrame);
  if (!song) return soundNotPlaying;
  const kit::RowPosition row = kit::HeardRow(*song, firstFrame);
  PlayerInfo& out = song->info;
  out.Position = row.position;
  out.Row = row.row;
  for (int c = 0; c < MaxChannels; ++c) {
    const bool known = row.known && row.pattern < song->flags.size() && row.row < kit::kRowsPerPattern;
    out.Channels[c].Flags = known ? song->flags[row.pattern][row.row][static_cast<size_t>(c)] : 0;
  }
  *info = &out;
  return soundOk;
}

}  // namespace retrace
