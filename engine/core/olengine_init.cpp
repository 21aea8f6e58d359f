// OLEngine::initialize: option refresh, identity, directory check, crash
// check and markers.
#include <cstdlib>
#include <ctime>

#include "core/olengine.h"

namespace Orlinde {

int OLEngine::initialize() {
  log.log(5, "OLEngine::initialize engine this: %p\n", static_cast<void*>(this));
  const time_t now = time(nullptr);
  srandom(static_cast<unsigned>(now));
  lastRuleUpdateTime.store(static_cast<long>(now));

  // Recompute every option (forced, user, automatic, default) and apply the
  // queued values.
  configStore->initConfigWeights(true);
  overrideStore->initial_overrides();
  overrideStore->reloadOptions();
  configStore->validateOptions(overrideStore.get());

  productid = getproductid();
  xmlRpc->setProductId(productid);

  int rc = 0;
  if (!validateConfigDir(confdir, rc)) {
    // The engine stays uninitialised, so later calls keep failing clearly.
    log.log(5, "OLEngine::initialize returning with rc %d\n", rc);
    return rc;
  }

  // The override file, the main rule file and the pink list into the
  // current rule copy; the other data sets come with the first full reload.
  loadInitialRules();
  deriveStartupSettings();

  initialize_qelsdk();
  engineState.store(1);

  // A repeated initialise keeps the markers it already holds.
  if (markerFd == -1) {
    crashCheck();
    if (createInitTempFiles() == 1) {
      log.log(5, "init.tmp files were created properly\n");
    } else {
      log.log(5, "Problem in generating init.tmp files\n");
    }
  }
  log.log(5, "OLEngine::initialize returning with rc %d\n", 0);
  return 0;
}

}  // namespace Orlinde
