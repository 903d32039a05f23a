/*
 * Turns a store's settings into the index's live parameters and, on request, into the plain
 * configuration of a new segment manager. The two float values are held as 32-bit patterns in
 * atomic words, so their accessors convert on each load and store.
 */
#include "src/vector/store/index_settings.h"

#include <bit>

namespace quorvex::store {

namespace {

std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace

IndexSettings::IndexSettings(const StoreSettings& settings)
    : quantization(settings.quantization),
      m(settings.m),
      ef_construction(settings.ef_construction),
      ef_search(settings.ef_search),
      rescore(settings.rescore),
      metric(settings.metric),
      max_memory_bytes(settings.max_memory_bytes),
      oversample_bits_(float_bits(settings.oversample)),
      auto_compact_threshold_bits_(float_bits(0.25f)) {}

float IndexSettings::oversample() const { return std::bit_cast<float>(oversample_bits_.load()); }

void IndexSettings::set_oversample(float oversample) { oversample_bits_.store(float_bits(oversample)); }

float IndexSettings::auto_compact_threshold() const {
  return std::bit_cast<float>(auto_compact_threshold_bits_.load());
}

hnsw::SegmentConfig IndexSettings::segment_config(std::size_t dimensions) const {
  hnsw::SegmentConfig config = hnsw::SegmentConfig::create(dimensions);
  // Each atomic is loaded separately, so a change made by another thread meanwhile can leave old
  // and new values side by side in one configuration.
  config.params.m = m.load();
  config.params.ef_construction = ef_construction.load();
  config.params.ml = hnsw::DEFAULT_ML;
  config.params.seed = 42;
  config.params.max_level = 8;
  config.params.use_quantized_construction = false;
  config.distance_fn = metric;
  // The constructor leaves the capacity empty, so the default applies until one is assigned.
  config.segment_capacity = segment_capacity.value_or(hnsw::DEFAULT_SEGMENT_CAPACITY);
  config.quantization = quantization.load();
  return config;
}

}  // namespace quorvex::store
