#pragma once
// The window launcher with the product's own parts: the local API's token and proof, the
// system's administrator start and the real window.
namespace bm::utility::gui {

// Runs the launcher and returns the process exit code.
int launch();

}  // namespace bm::utility::gui
