/* Included first by every header of the side that builds patch data (the
 * encoders, the matchers, the writers). Only that side's libraries define
 * OLK_ENGINE_ENCODE_SIDE, so that a file of the applying side that
 * includes one of these headers stops the build here, instead of pulling
 * a compressor into patcheng.dll (see src/engine/README.md). */
#ifndef OLK_ENGINE_ENCODE_SIDE
#error "a header of the building side is included by the applying side (see src/engine/README.md)"
#endif
