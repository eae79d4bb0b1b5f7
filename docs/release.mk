# The installers of a release chain, built by GNU make: the independent
# pairs in parallel (make -j), and only what a changed build affects.
#
#   make -f docs/release.mk -j2 BUILDS=builds CHAIN="3550 3551 3552" DIRECT=1 \
#        TREE="--exclude-from release/exclude.txt" \
#        SIGN="--cert secure/studio.pfx --password-file secure/studio.pass"
#
# BUILDS/<build> is the client tree of each build, as players have it.
# The result is the folder CDN, ready to upload (see docs/release-pipeline.md):
#   CDN/olkpatch<to>.exe            one step: from the build before <to>
#   CDN/olkpatch<to>from<from>.exe  a jump from an older build straight to
#                                   the newest, for the last DIRECT builds
#   CDN/SHA256SUMS                  the hashes, for the launcher
# Each name's middle is the installer's patch id (olkpatch%s.exe), so any
# of them can stand in a /patches= list. make's own records stay in STATE,
# outside CDN.

# The olkpack of this repository's build when there is one, else the one on
# the search path.
OLKPACK ?= $(firstword $(wildcard $(dir $(lastword $(MAKEFILE_LIST)))../build/native/olkpack) olkpack)
BUILDS  ?= builds
CHAIN   ?= 3550 3551 3552
DIRECT  ?= 3
CDN     ?= cdn
STATE   ?= release-state
# What of a build goes in (--exclude, --exclude-from, --links): given to
# olkpack digest as well, so that a change only to what is left out remakes
# nothing.
TREE    ?=
# Anything else for `olkpack installer`: --stub, --engine, --threads.
OPTIONS ?=
# --cert with its password file, time-stamp server and --signer.
SIGN    ?=

ifneq ($(word 2,$(CHAIN)),)
LATEST := $(lastword $(CHAIN))
else
$(error CHAIN must name at least two builds, oldest first)
endif
ifneq ($(MAKECMDGOALS),clean)
ifeq ($(shell command -v $(OLKPACK) 2>/dev/null),)
$(error $(OLKPACK) not found: build it (scripts/build.sh native) or name it with OLKPACK=PATH)
endif
endif
# from-to pairs: every step of the chain, then the jumps to the newest from
# the DIRECT builds before the last step.
STEPS  := $(shell echo $(CHAIN) | awk '{ for (i = 1; i < NF; i++) print $$i "-" $$(i + 1) }')
JUMPS  := $(shell echo $(CHAIN) | tr ' ' '\n' | head -n -2 | tail -n $(DIRECT) | sed 's/$$/-$(LATEST)/')

name = $(CDN)/olkpatch$(word 2,$(subst -, ,$(1)))$(if $(filter $(1),$(JUMPS)),from$(word 1,$(subst -, ,$(1)))).exe
INSTALLERS := $(foreach pair,$(STEPS) $(JUMPS),$(call name,$(pair)))

all: $(CDN)/SHA256SUMS

# A recipe's scratch file goes on every way out, an interrupt included.
scratch = trap 'rm -f $(1)' EXIT; trap 'exit 130' INT TERM HUP; set -e

# What of a build goes into a patch (olkpack digest: content hashes),
# rewritten only when it changed: make then remakes just the installers of
# the pairs that use that build, whatever the files' times say. The digest
# reads every file, so it is redone only when the listing of names, sizes
# and times (.files) changed since the last one.
$(STATE)/%.tree: FORCE
	@mkdir -p $(@D)
	@test -d $(BUILDS)/$* || { echo "release.mk: $(BUILDS)/$*: no such build folder" >&2; exit 1; }
	@$(call scratch,$@.new $(@:.tree=.files).new); \
	 (cd $(BUILDS)/$* && find . -printf '%P %y %s %T@\n' | LC_ALL=C sort) > $(@:.tree=.files).new; \
	 if [ -f $@ ] && cmp -s $(@:.tree=.files).new $(@:.tree=.files); then exit 0; fi; \
	 $(OLKPACK) digest $(BUILDS)/$* $(TREE) > $@.new; \
	 cmp -s $@.new $@ || mv $@.new $@; \
	 mv $(@:.tree=.files).new $(@:.tree=.files)

# One rule per pair: the installer from the two builds' trees. olkpack
# writes it whole or not at all, so an interrupted run leaves nothing
# half-made for the next run to trust.
define pair_rule
$(call name,$(1)): $(STATE)/$(word 1,$(subst -, ,$(1))).tree $(STATE)/$(word 2,$(subst -, ,$(1))).tree
	@mkdir -p $(CDN)
	$(OLKPACK) installer --from $(word 1,$(subst -, ,$(1))) --to $(word 2,$(subst -, ,$(1))) \
	  $(BUILDS)/$(word 1,$(subst -, ,$(1))) $(BUILDS)/$(word 2,$(subst -, ,$(1))) -o $$@ -f --quiet \
	  $(TREE) $(OPTIONS) $(SIGN) >/dev/null
endef
$(foreach pair,$(STEPS) $(JUMPS),$(eval $(call pair_rule,$(pair))))

# The hashes of everything the CDN serves, written last. By then no olkpack
# of this run works in CDN, so a scratch folder one left when it was killed
# goes too.
$(CDN)/SHA256SUMS: $(INSTALLERS)
	@$(call scratch,$(abspath $@).new); \
	 rm -rf $(CDN)/.olkpack-*; \
	 cd $(CDN) && sha256sum $(notdir $(INSTALLERS)) > SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS

clean:
	rm -rf $(CDN) $(STATE)

FORCE:
.PHONY: all clean FORCE
.DELETE_ON_ERROR:
