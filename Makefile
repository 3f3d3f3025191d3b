# make run   — install what is missing, build, run the suite from tally/ (ARGS=... passes options)
# make test  — install, build, run every project test through ctest
# make test-sanitize — the same with AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz FUZZ_SECONDS=N — build the libFuzzer targets with clang, run each for N seconds
PRESET ?= release
BUILD  := build/$(PRESET)
ARGS   ?=
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test test-sanitize fuzz build bootstrap configure clean

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@cd tally && ../$(BUILD)/tally/tally.test $(ARGS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: bootstrap
	@cmake --preset sanitize >/dev/null
	@cmake --build build/sanitize -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
