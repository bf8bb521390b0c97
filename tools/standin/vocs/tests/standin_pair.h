// Both stand-ins on loopback sharing one ticket key, as the standin program runs them: the lookup
// stand-in hands out the media stand-in. For suites that put clients in a channel against them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "vocs/vocs_standin.h"
#include "vos/vos_standin.h"

namespace tavro {
namespace standin {
namespace testing {

struct StandIns {
  StandIns() : key(TicketKey::generate()) {
    VosStandinConfig vosConfig;
    vosConfig.ticketKey = key;
    vosConfig.logPath = "/dev/null";
    vos.reset(new VosStandin(vosConfig));
    EXPECT_EQ(vos->start(), 0);
    VocsStandinConfig vocsConfig;
    vocsConfig.ticketKey = key;
    vocsConfig.logPath = "/dev/null";
    vocsConfig.vos = {{"127.0.0.1", vos->port()}};
    vocs.reset(new VocsStandin(vocsConfig));
    EXPECT_EQ(vocs->start(), 0);
  }
  ~StandIns() {
    vocs->stop();
    vos->stop();
  }
  TicketKey key;
  std::unique_ptr<VosStandin> vos;
  std::unique_ptr<VocsStandin> vocs;
};

}  // namespace testing
}  // namespace standin
}  // namespace tavro
