/*
 * Chooses the primary route and whether to send on both routes or add parity, from the two routes'
 * statistics. `reset` starts over with the handshake's egress as primary. Each `update` may move
 * the primary, then sets the duplication and parity flags by mode; `current` returns the last
 * decision. All state sits under one mutex.
 */
#include "client/redundancy_policy.h"

#include "base/duration_text.h"
#include "base/log.h"

namespace kestrune::client {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::redundancy");
  return l;
}

// A deadline that was never set counts as already passed.
bool expired(const std::optional<Instant>& until, Instant now) { return !until || *until <= now; }

}  // namespace

double RedundancyPolicy::score(const RouteStatistics& s) noexcept {
  return static_cast<double>(s.smoothed_rtt_us) + kJitterWeight * static_cast<double>(s.jitter_us) +
         (static_cast<double>(s.loss) / 10.0) * kLossWeight;
}

PolicyDecision RedundancyPolicy::reset(RouteId egress) {
  std::lock_guard lock(mutex_);
  primary_ = egress;
  // After a reset, every mode except Off duplicates without parity until the first update.
  published_ = PolicyDecision{egress, mode_ != RedundancyMode::Off, false};
  better_since_.reset();
  switch_hold_until_.reset();
  degraded_until_.reset();
  return published_;
}

PolicyDecision RedundancyPolicy::current() const {
  std::lock_guard lock(mutex_);
  return published_;
}

PolicyDecision RedundancyPolicy::update(const RouteStatistics& a, const RouteStatistics& b, Instant now) {
  std::lock_guard lock(mutex_);
  const auto stats = [&](RouteId r) -> const RouteStatistics& { return r == RouteId::A ? a : b; };
  const auto switch_to = [&](RouteId r) {
    primary_ = r;
    better_since_.reset();
    // Each switch starts a hold; while it lasts Adaptive keeps duplicating.
    switch_hold_until_ = now + kSwitchHold;
  };

  const RouteId p = primary_;
  const RouteId q = other_route(p);
  const auto& sp = stats(p);
  const auto& sq = stats(q);
  bool both_usable = false;
  // A dead primary with a live alternative switches at once; when both are down the primary stays
  // put.
  if (sp.down) {
    if (!sq.down) {
      log()->info("Route {} is down: switching to route {}", p, q);
      switch_to(q);
      both_usable = true;
    }
  } else if (sq.down) {
    both_usable = false;
  } else {
    const double score_p = score(sp);
    const double score_q = score(sq);
    // The other route must beat the primary by both the ratio and the absolute margin without
    // interruption for the whole hold, which is `kHoldOff` in Off mode. Any update where it does
    // not clear both resets the timer.
    if (score_p * kBetterRatio > score_q && score_p - score_q >= kBetterMarginUs) {
      if (!better_since_) better_since_ = now;
      const auto elapsed = now - *better_since_;
      const auto hold = mode_ == RedundancyMode::Off ? std::chrono::duration_cast<SteadyClock::duration>(kHoldOff)
                                                     : std::chrono::duration_cast<SteadyClock::duration>(kHold);
      if (elapsed >= hold) {
        log()->info("Route {} has been clearly better for {} (score {:.1f} ms vs {:.1f} ms): switching", q,
                    base::format_duration(elapsed), score_q / 1000.0, score_p / 1000.0);
        switch_to(q);
      }
    } else {
      better_since_.reset();
    }
    both_usable = true;
  }

  const auto& r = stats(primary_);
  // Loss above the threshold percentage or jitter above the threshold pushes the degradation
  // deadline out from now.
  if (static_cast<double>(r.loss) / 10.0 > kLossThresholdPercent || r.jitter_us > kJitterThresholdUs) {
    degraded_until_ = now + kDegradationWindow;
  }
  const bool both_down = a.down && b.down;

  bool duplicating = false;
  switch (mode_) {
    case RedundancyMode::Always:
      duplicating = true;
      break;
    case RedundancyMode::Adaptive: {
      // Adaptive stops duplicating only when settled: not both routes down, enough replies on the
      // primary, and no switch hold or degradation still running. Otherwise it duplicates when
      // both routes are usable or both are down, so a live primary with a dead alternative sends
      // on one route.
      const bool settled = !both_down && r.replies >= kMinReplies && expired(switch_hold_until_, now) &&
                           expired(degraded_until_, now);
      duplicating = settled ? false : (both_usable || both_down);
      break;
    }
    case RedundancyMode::Off:
    case RedundancyMode::Fec:
      // Off and Fec send on both routes only while both are down.
      duplicating = both_down;
      break;
  }
  // Parity goes with every non-duplicated send except in Off mode; in Always it is therefore never
  // on.
  const bool fec = !duplicating && mode_ != RedundancyMode::Off;

  // Logs only when duplication changes, not on every update.
  if (duplicating != published_.duplicating) {
    log()->info("Redundancy {} (primary route {}: rtt {:.1f} ms, jitter {:.1f} ms, loss {:.1f} %)",
                duplicating ? "on: sending on both routes" : "off: one route", primary_,
                static_cast<double>(r.smoothed_rtt_us) / 1000.0, static_cast<double>(r.jitter_us) / 1000.0,
                static_cast<double>(r.loss) / 10.0);
  }
  published_ = PolicyDecision{primary_, duplicating, fec};
  return published_;
}

}  // namespace kestrune::client
