/*
 * Writes and reads the layout command field by field. The fields carry no tags, so each reader
 * must take them in exactly the order its writer put them.
 */
#include "call_engine/cmd_sei_layout.h"

#include <cstring>

namespace tavro {
namespace rtc {
namespace protocol {

namespace {

void pushDouble(commons::packer& p, double v) {
  uint64_t bits;
  // Copies the bit pattern; a plain conversion would turn 0.5 into the integer 0.
  std::memcpy(&bits, &v, sizeof(bits));
  p << bits;
}

double popDouble(commons::unpacker& u) {
  uint64_t bits = u.pop_uint64();
  double v;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

}  // namespace

// One region takes 4 + 4 x 8 + 4 + 8 + 4 = 52 bytes, which must stay equal to
// PSeiRegion::kWireSize.
commons::packer& operator<<(commons::packer& p, const PSeiRegion& r) {
  p << r.uid;
  pushDouble(p, r.x);
  pushDouble(p, r.y);
  pushDouble(p, r.width);
  pushDouble(p, r.height);
  p << r.zOrder;
  pushDouble(p, r.alpha);
  return p << r.renderMode;
}

commons::unpacker& operator>>(commons::unpacker& u, PSeiRegion& r) {
  u >> r.uid;
  r.x = popDouble(u);
  r.y = popDouble(u);
  r.width = popDouble(u);
  r.height = popDouble(u);
  u >> r.zOrder;
  r.alpha = popDouble(u);
  return u >> r.renderMode;
}

void CmdSeiLayout::marshall(commons::packer& p) const {
  commons::packet::marshall(p);
  p << canvasWidth << canvasHeight << backgroundColor << appData << regions;
}

void CmdSeiLayout::unmarshall(commons::unpacker& u) {
  commons::packet::unmarshall(u);
  u >> canvasWidth >> canvasHeight >> backgroundColor >> appData >> regions;
}

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
