# Front door: `make` builds the module, `make check` builds and runs every
# test, `make demo` runs the module in a real httpd on http://127.0.0.1:8080/.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
APXS ?= apxs

.PHONY: all module deps check demo install clean check-asan bench fuzz soak

all: module

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

module: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/install-deps.sh

# After the run, the reasons of the end-to-end tests that skipped (CTest
# lists those files, and unit tests that skipped, as "did not run").
SKIPS = if ls e2e-skips/*.txt >/dev/null 2>&1; then echo "Skipped end-to-end tests:"; \
	cat e2e-skips/*.txt; fi

check: deps
	$(MAKE) module
	rm -rf $(BUILD)/e2e-skips
	cd $(BUILD) && { ctest --output-on-failure -j $(JOBS) --timeout 900; rc=$$?; $(SKIPS); exit $$rc; }

check-asan: deps
	cmake -S . -B build-asan -DQUENDRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	@# Unit tests: every report, leaks included, stops the test. httpd gets
	@# its own options from the e2e harness (no leak check in httpd itself,
	@# reports to files that fail the test).
	rm -rf build-asan/e2e-skips
	cd build-asan && { ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900; rc=$$?; $(SKIPS); exit $$rc; }

demo: deps
	$(MAKE) module
	demo/run.sh $(BUILD)/mod_quendra.so

# ARGS="--compare REV" (or COMPARE=REV): both modules in one run.
bench: deps
	$(MAKE) module
	bench/run.sh $(ARGS) $(if $(COMPARE),--compare $(COMPARE))

# The Links load (seconds), then the soak with a graceful restart
# (SOAK_SECONDS, default 180); results in bench/out/.
SOAK_SECONDS ?= 180
soak: deps
	$(MAKE) module
	/usr/bin/python3 bench/links_load.py --module $(BUILD)/mod_quendra.so
	/usr/bin/python3 bench/soak.py --module $(BUILD)/mod_quendra.so --seconds $(SOAK_SECONDS)

# FUZZ_SECONDS (60) in FUZZ_JOBS (4) jobs; corpus and findings in build-fuzz/.
fuzz: deps
	fuzz/run.sh fuzz build-fuzz

install: module
	$(APXS) -i -n quendra $(BUILD)/mod_quendra.so

clean:
	rm -rf $(BUILD) build-asan build-fuzz
