#pragma once
// What a step of the periodic refresh asks of its task: carry on, or end the process so
// that the daemon starts the agent again with the newly stored registration.
namespace bm::agent {

enum class RefreshOutcome { Continue, Restart };

}  // namespace bm::agent
