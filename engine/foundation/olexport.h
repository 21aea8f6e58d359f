// Symbol visibility for the engine's public interface. The shared library is
// built with hidden visibility; only declarations marked ORL_EXPORT are visible.
#ifndef ORLINDE_ENGINE_OLEXPORT_H_
#define ORLINDE_ENGINE_OLEXPORT_H_

#define ORL_EXPORT __attribute__((visibility("default")))

#endif  // ORLINDE_ENGINE_OLEXPORT_H_
