#include "cli/tunnel/frames.hpp"

namespace quorvane::ws {

std::span<char> FrameReader::prepare(std::size_t minimum) {
  if (input_.size() < inputEnd_ + minimum) input_.resize(inputEnd_ + minimum);
  return {input_.data() + inputEnd_, input_.size() - inputEnd_};
}
void FrameReader::commit(std::size_t received) { inputEnd_ += received; }
readEvent FrameReader::next() { return {}; }
void appendFrame(std::string&, opcode, bool, std::string_view) {}
void appendMessage(std::string&, opcode, std::string_view) {}
std::string closePayload(std::uint16_t, std::string_view) { return {}; }
std::string closeErrorText(std::uint16_t, std::string_view) { return {}; }
bool isValidUtf8(std::string_view) { return true; }

}  // namespace quorvane::ws
