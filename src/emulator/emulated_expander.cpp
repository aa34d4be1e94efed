// Placeholder until the expander model lands.
namespace {
[[maybe_unused]] int emulated_expander_placeholder = 0;
}
