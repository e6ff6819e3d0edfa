// What event handling reads of the content loaded at one moment: the bundle
// and the content scan built over it. Made once per bundle (at start-up and
// by each reload) and swapped whole with it, so that an event keeps the pair
// it started with and nothing of it is built per event.
//
// Immutable after construction and shared, const, by every thread that
// handles events (each content scan with buffers of its own). The scan
// borrows the bundle's signatures and YARA rules, which this value keeps
// alive, and the agent's policy, store and own files, which outlive every
// use of it.
#pragma once

#include <memory>
#include <utility>

#include "content/bundle.h"
#include "detect/own_files.h"
#include "detect/pipeline.h"
#include "policy.h"
#include "state/state.h"

namespace velko::core::agent {

struct RoadContent {
  RoadContent(std::shared_ptr<const content::Bundle> b, const Policy& policy, state::State& state,
              const detect::OwnFiles& own)
      : bundle(std::move(b)), scan(policy, bundle->sigs.get(), bundle->yara.get(), state) {
    scan.skip_own(&own);
  }

  std::shared_ptr<const content::Bundle> bundle;  // never null
  detect::Pipeline scan;                          // never opens the agent's own files
};

}  // namespace velko::core::agent
