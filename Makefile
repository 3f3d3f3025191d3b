# make run   — install what is missing, build, run the suite from tally/ (ARGS=... passes options)
# make test  — install, build, run every project test through ctest
# make test-sanitize — the same with AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz FUZZ_SECONDS=N — the fuzz build (clang): its tests, then each fuzz target for N seconds (-test.fuzz)
# make coverage — every test in the coverage build (clang); build/coverage/lcov.info, html/ and a summary
# make lint  — the format check and clang-tidy over the project's sources (scripts/lint)
# make cross-test ARCH=aarch64|s390x — install the cross compiler, qemu-user and the
#            target's libraries, build for ARCH and run every test under qemu
#
# WERROR=1 makes compiler warnings errors in every build configured here
# (TALLY_WARNINGS_AS_ERRORS); CMAKE_ARGS adds options of your own.
PRESET ?= release
BUILD  := build/$(PRESET)
ARGS   ?=
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= 0
CMAKE_ARGS ?=
# Given on every configure, so each run builds with the setting it asks for
# rather than whatever an earlier run left in the cache.
CONFIGURE_ARGS := -DTALLY_WARNINGS_AS_ERRORS=$(if $(filter 1 ON on yes,$(WERROR)),ON,OFF) $(CMAKE_ARGS)

.PHONY: run test test-sanitize fuzz coverage lint build bootstrap configure clean cross-test

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) $(CONFIGURE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# make's own status can only be 0 or 2, so these say on standard error with
# which status the suite (or ctest) ended when it failed; the line names it
# so that a failure (1) can be told from a crash or a refused option (2).
run: build
	@cd tally && status=0 && ../$(BUILD)/tally/tally.test $(ARGS) || status=$$?; \
	  [ $$status -eq 0 ] || echo "make run: tally.test ended with status $$status" >&2; exit $$status

test: build
	@status=0 && ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=$$?; \
	  [ $$status -eq 0 ] || echo "make test: ctest ended with status $$status" >&2; exit $$status

test-sanitize: bootstrap
	@cmake --preset sanitize $(CONFIGURE_ARGS) >/dev/null
	@cmake --build build/sanitize -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@cmake --preset fuzz $(CONFIGURE_ARGS) >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/fuzz --output-on-failure -j $(JOBS)
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

coverage: bootstrap
	@cmake --preset coverage $(CONFIGURE_ARGS) >/dev/null
	@cmake --build build/coverage -j $(JOBS)
	@JOBS=$(JOBS) scripts/coverage build/coverage

# clang-tidy reads the compile commands of $(PRESET) for everything but
# fuzz/, and those of the fuzz build for fuzz/; both are configured, not built.
lint: configure
	@cmake --preset fuzz $(CONFIGURE_ARGS) >/dev/null
	@JOBS=$(JOBS) scripts/lint $(BUILD) build/fuzz

# The processors there is a cross build for (cmake/toolchains/, CMakePresets.json).
CROSS_ARCHS := aarch64 s390x
ARCH ?=
cross-test:
	@if [ -z "$(filter $(CROSS_ARCHS),$(ARCH))" ] || [ "$(words $(ARCH))" != 1 ]; then \
	  echo "make cross-test: ARCH must be one of: $(CROSS_ARCHS)" >&2; exit 2; fi
	@scripts/bootstrap --arch $(ARCH)
	@cmake --preset cross-$(ARCH) $(CONFIGURE_ARGS) >/dev/null
	@cmake --build build/cross-$(ARCH) -j $(JOBS)
	@ctest --test-dir build/cross-$(ARCH) --output-on-failure -j $(JOBS)

clean:
	rm -rf build
