# Front door: `make` builds the module, `make check` builds and runs every
# test, `make demo` runs the module in a real httpd on http://127.0.0.1:8080/,
# `make deb` builds the Debian package in build/deb/.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
APXS ?= apxs

.PHONY: all module deps demo-deps check demo deb install clean check-asan bench fuzz soak

all: module

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(BUILD)/CMakeCache.txt:
	$(CONFIGURE)

module: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/install-deps.sh

# Only what building and running the module needs.
demo-deps:
	@scripts/install-deps.sh --demo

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

# The module alone, not the unit tests. Ctrl-C ends the demo with status 0
# once it has cleaned up, so make reports no error.
demo: demo-deps
	@[ -f $(BUILD)/CMakeCache.txt ] || $(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target mod_quendra
	demo/run.sh $(BUILD)/mod_quendra.so

# libapache2-mod-quendra_*.deb in $(BUILD)/deb/, checked with lintian.
deb:
	@scripts/install-deps.sh --deb
	JOBS=$(JOBS) scripts/build-deb.sh $(BUILD)/deb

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

# The module into httpd's module directory, the views' stylesheets into the
# data directory the build names (QUENDRA_DATA_DIR, the package's place).
install: module
	$(APXS) -i -n quendra $(BUILD)/mod_quendra.so
	@datadir=$$(sed -n 's/^QUENDRA_DATA_DIR:[A-Z]*=//p' $(BUILD)/CMakeCache.txt); \
	[ -n "$$datadir" ] || { echo "no QUENDRA_DATA_DIR in $(BUILD)/CMakeCache.txt" >&2; exit 1; }; \
	echo "install -m 644 css/*.css $$datadir/css/"; \
	install -d "$$datadir/css" && install -m 644 css/*.css "$$datadir/css/"

clean:
	rm -rf $(BUILD) build-asan build-fuzz
