/*
 * Turns a series of frame observations into timing figures and counts, then into text. Each added
 * frame is measured against the one before it, and its results collect in per-window vectors and
 * counters. Summarizing reads these without changing them, so it can run repeatedly while frames
 * still arrive. Both formatters work from the finished summary alone. Starting a new window
 * empties the collections but keeps the previous frame and the order history.
 */
#include "tools/velmo-camera/FrameStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmo::camera {

namespace {

// Nearest-rank percentile of an unsorted copy.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank counts from 1: for 150 values at 0.99, ceil(148.5) gives 149, hence index 148. The
  // clamp keeps a rank of 0 from wrapping below the first element.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(const std::vector<double>& values) {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // An even count has no middle value, so the two around the centre are averaged: 10, 16, 18, 30
  // gives 17.
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

std::string number(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

}  // namespace

void FrameStatistics::add(const FrameObservation& frame) {
  if (last_) {
    // The times are unsigned, so an arrival earlier than the previous one would wrap to a huge
    // interval; it is left out instead.
    if (frame.receivedNanos >= last_->receivedNanos) {
      intervals_.push_back(static_cast<double>(frame.receivedNanos - last_->receivedNanos) / 1e6);
    }
    // Sequence 5 followed by 9 adds 3. A repeated or lower number adds nothing.
    if (frame.sequenceNumber > last_->sequenceNumber + 1) missed_ += frame.sequenceNumber - last_->sequenceNumber - 1;
  }
  // After startWindow() the window begins at the previous frame's arrival, so its length covers
  // the first interval too. Only the very first frame starts from its own arrival.
  if (!firstNanos_) firstNanos_ = last_ ? last_->receivedNanos : frame.receivedNanos;
  // The baseline likewise comes from the previous frame, which counts drops just before a window's
  // first frame in that window. Drops before the very first frame are excluded.
  if (!droppedAtStart_) droppedAtStart_ = last_ ? last_->droppedByService : frame.droppedByService;
  droppedLast_ = std::max(droppedLast_, frame.droppedByService);
  switch (frame.kind) {
    case FrameKind::live:
      ++live_;
      break;
    case FrameKind::card:
      ++cards_;
      break;
    case FrameKind::other:
      ++other_;
      break;
  }
  if (frame.sendNanos) {
    // A stamp from the future can only be a clock mismatch; it counts as zero latency.
    const std::uint64_t send = *frame.sendNanos;
    latencies_.push_back(frame.receivedNanos > send ? static_cast<double>(frame.receivedNanos - send) / 1e6 : 0.0);
    // Latency is taken from any frame with a send time, but order is judged only for live frames
    // that also carry a counter.
    if (frame.kind == FrameKind::live && frame.frameCounter) {
      const auto verdict = order_.judge(*frame.frameCounter, send);
      outOfOrder_ += verdict.outOfOrder ? 1 : 0;
      repeated_ += verdict.repeated ? 1 : 0;
    }
  }
  // Must stay last: everything above reads last_ as the previous frame.
  last_ = frame;
}

void FrameStatistics::startWindow() {
  intervals_.clear();
  latencies_.clear();
  live_ = cards_ = other_ = missed_ = outOfOrder_ = repeated_ = 0;
  firstNanos_.reset();
  droppedAtStart_.reset();
  // Matches the baseline the next add() will take.
  droppedLast_ = last_ ? last_->droppedByService : 0;
}

StatisticsSummary FrameStatistics::summary() const {
  StatisticsSummary s;
  s.live = live_;
  s.cards = cards_;
  s.other = other_;
  s.frames = frames();
  s.stamped = latencies_.size();
  s.missed = missed_;
  s.outOfOrder = outOfOrder_;
  s.repeated = repeated_;
  // The comparison keeps the unsigned difference from wrapping; without a frame in this window
  // there is no baseline and the result is 0.
  s.droppedByService = droppedAtStart_ && droppedLast_ > *droppedAtStart_ ? droppedLast_ - *droppedAtStart_ : 0;
  s.expectedInterval = expectedIntervalMillis_;
  if (firstNanos_ && last_) s.seconds = static_cast<double>(last_->receivedNanos - *firstNanos_) / 1e9;
  if (!intervals_.empty()) {
    double sum = 0, deviation = 0;
    for (double v : intervals_) {
      sum += v;
      // Absolute values keep early and late arrivals from cancelling out: 14 and 18 ms against an
      // expected 16 give 2, not 0.
      deviation += std::fabs(v - expectedIntervalMillis_);
    }
    const auto n = static_cast<double>(intervals_.size());
    s.intervalMean = sum / n;
    s.intervalMedian = median(intervals_);
    s.intervalP99 = percentile(intervals_, 0.99);
    s.intervalMax = *std::max_element(intervals_.begin(), intervals_.end());
    s.intervalDeviation = deviation / n;
    // Three intervals totalling 50 ms give 60 fps. The sum is 0 when all arrivals share one time.
    s.framesPerSecond = sum > 0 ? 1000.0 * n / sum : 0;
  }
  if (!latencies_.empty()) {
    s.latencyMedian = median(latencies_);
    s.latencyP99 = percentile(latencies_, 0.99);
    s.latencyMax = *std::max_element(latencies_.begin(), latencies_.end());
  }
  return s;
}

std::string FrameStatistics::formatLine(const StatisticsSummary& s) {
  std::string line = number(s.framesPerSecond, 1);
  line.append(" fps | interval mean ").append(number(s.intervalMean, 2));
  line.append(" median ").append(number(s.intervalMedian, 2));
  line.append(" p99 ").append(number(s.intervalP99, 2));
  line.append(" max ").append(number(s.intervalMax, 2));
  line.append(" ms, off ").append(number(s.intervalDeviation, 2));
  line.append(" ms from ").append(number(s.expectedInterval, 2)).append(" ms | latency ");
  // The median stands for all three latencies, since summary() sets them together.
  if (s.latencyMedian) {
    line.append("median ").append(number(*s.latencyMedian, 2));
    line.append(" p99 ").append(number(*s.latencyP99, 2));
    line.append(" max ").append(number(*s.latencyMax, 2)).append(" ms");
  } else {
    line.append("n/a (no stamped frames)");
  }
  line.append(" | ").append(std::to_string(s.live)).append(" live, ");
  line.append(std::to_string(s.cards)).append(" cards");
  if (s.other) line.append(", ").append(std::to_string(s.other)).append(" other");
  line.append(" | dropped by service ").append(std::to_string(s.droppedByService));
  line.append(", missed ").append(std::to_string(s.missed));
  line.append(" | out of order ").append(std::to_string(s.outOfOrder));
  line.append(", repeated ").append(std::to_string(s.repeated));
  return line;
}

std::string FrameStatistics::formatJson(const StatisticsSummary& s) {
  // Missing latencies become null, so scripts can tell them from a measured 0.
  auto optional = [](const std::optional<double>& v) { return v ? number(*v, 3) : std::string("null"); };
  std::string json = "{";
  json.append("\"frames\": ").append(std::to_string(s.frames));
  json.append(", \"live\": ").append(std::to_string(s.live));
  json.append(", \"cards\": ").append(std::to_string(s.cards));
  json.append(", \"other\": ").append(std::to_string(s.other));
  json.append(", \"stamped\": ").append(std::to_string(s.stamped));
  json.append(", \"dropped_by_service\": ").append(std::to_string(s.droppedByService));
  json.append(", \"missed\": ").append(std::to_string(s.missed));
  json.append(", \"out_of_order\": ").append(std::to_string(s.outOfOrder));
  json.append(", \"repeated\": ").append(std::to_string(s.repeated));
  json.append(", \"seconds\": ").append(number(s.seconds, 3));
  json.append(", \"fps\": ").append(number(s.framesPerSecond, 3));
  json.append(", \"interval_ms\": {\"mean\": ").append(number(s.intervalMean, 3));
  json.append(", \"median\": ").append(number(s.intervalMedian, 3));
  json.append(", \"p99\": ").append(number(s.intervalP99, 3));
  json.append(", \"max\": ").append(number(s.intervalMax, 3));
  json.append(", \"expected\": ").append(number(s.expectedInterval, 3));
  json.append(", \"mean_deviation\": ").append(number(s.intervalDeviation, 3)).append("}");
  json.append(", \"latency_ms\": {\"median\": ").append(optional(s.latencyMedian));
  json.append(", \"p99\": ").append(optional(s.latencyP99));
  json.append(", \"max\": ").append(optional(s.latencyMax)).append("}");
  json.append("}\n");
  return json;
}

}  // namespace velmo::camera
