# make builds everything, make run starts the shell, make test runs every test; ./do
# installs what a fresh machine lacks and then hands over to these. WERROR=1 makes
# compiler warnings errors (developers' and CI's builds). make asan and make ubsan build
# and run every test again with AddressSanitizer (and LeakSanitizer) in build-asan/, or
# with UndefinedBehaviorSanitizer in build-ubsan/; make sanitize with both at once in
# build-sanitize/, as CI does. make fuzz builds the libFuzzer targets of the parsers with
# clang in build-fuzz/ and runs each for FUZZ_SECONDS seconds. Each step of a build says
# one line (the configure its own, the build its progress); V=1 (or VERBOSE=1) shows
# every command and the configure's and image reports' whole output, which make report
# shows again.
BUILD ?= build
WERROR ?= 0
SANITIZE_BUILD ?= build-sanitize
ASAN_BUILD ?= build-asan
UBSAN_BUILD ?= build-ubsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
DEMO_ROOT ?= demo-root
PREFIX ?= /usr/local
JOBS := $(shell nproc 2>/dev/null || echo 2)
SECONDS ?= 60
RUN_OPTIONS ?=
V ?= 0
VERBOSE ?= $(V)
ifeq ($(VERBOSE),1)
export VERBOSE
Q :=
else
unexport VERBOSE
Q := @
endif

.PHONY: all configure report run test sanitize asan ubsan fuzz bench soak install uninstall clean

all: configure
	$(Q)cmake --build $(BUILD) -j $(JOBS)

# Configured at every make, so that the build follows the machine: a dependency installed
# since, or a configure that failed, is looked at again. A cache left by a configure that
# never wrote build files is dropped; Ninja is chosen only for a new build folder.
# CMAKE_OPTIONS are passed on to that configure. Its whole output is kept in
# BUILD/configure.log; said are one line, the parts that are not built and why, and on a
# failure everything.
configure:
	@if [ -f $(BUILD)/CMakeCache.txt ] && [ ! -f $(BUILD)/build.ninja ] && [ ! -f $(BUILD)/Makefile ]; then \
	    rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/CMakeFiles; fi; \
	generator=; \
	if [ ! -f $(BUILD)/CMakeCache.txt ] && command -v ninja >/dev/null; then generator="-G Ninja"; fi; \
	mkdir -p $(BUILD); \
	cmake -S . -B $(BUILD) $$generator --log-level=NOTICE -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DWERROR=$(WERROR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_OPTIONS) >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }; \
	if [ "$(VERBOSE)" = 1 ]; then cat $(BUILD)/configure.log; else \
	    echo "configure: $(BUILD)/ (what was found: $(BUILD)/configure.log)"; \
	    grep '^build: .*: no (' $(BUILD)/configure.log || true; fi

# The image's stack and size reports of its last link.
report:
	@cat $(BUILD)/sh.stack-report $(BUILD)/sh.size-report

# The demo root is copied once, outside the build folder: what the shell changes in it
# stays between runs and through make clean. RUN_OPTIONS are hostkernel's options for the
# run. The shell's own ends, power-off (0) and the end of input (129, Ctrl-D), are no
# failure of make; every other status is.
run: configure
	$(Q)cmake --build $(BUILD) -j $(JOBS) --target hostkernel sh.elf
	@test -d $(DEMO_ROOT) || cp -R rootfs $(DEMO_ROOT)
	@status=0; $(BUILD)/hostkernel --root $(DEMO_ROOT) $(RUN_OPTIONS) $(BUILD)/sh || status=$$?; \
	    [ $$status -eq 0 ] || [ $$status -eq 129 ] || exit $$status

test: all
	@test -x $(BUILD)/tests/shell_tests || { \
	    echo "make test: GoogleTest was not found, so no test was built (apt-get install libgtest-dev)"; exit 1; }
	$(Q)ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Every test again with the host programs sanitized, warnings as errors; the images are
# the same as ever.
sanitize:
	$(MAKE) test BUILD=$(SANITIZE_BUILD) WERROR=1 CMAKE_OPTIONS=-DSANITIZE=ON
asan:
	$(MAKE) test BUILD=$(ASAN_BUILD) WERROR=1 CMAKE_OPTIONS=-DSANITIZE=address
ubsan:
	$(MAKE) test BUILD=$(UBSAN_BUILD) WERROR=1 CMAKE_OPTIONS=-DSANITIZE=undefined

# The libFuzzer targets of the parsers (tests/fuzz/NAME_fuzz.cpp), built with clang in
# FUZZ_BUILD and run for FUZZ_SECONDS seconds each from the seeds in tests/fuzz/corpus/NAME/;
# the inputs they grow stay in FUZZ_BUILD/corpus/NAME/, an input that fails one is kept as
# FUZZ_BUILD/NAME-crash-* (run the target on it to see the failure again).
FUZZ_TARGETS := $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))
fuzz:
	@command -v clang++ >/dev/null || { echo "make fuzz: clang++ was not found (apt-get install clang libclang-rt-dev)"; exit 1; }
	@generator=; if [ ! -f $(FUZZ_BUILD)/CMakeCache.txt ] && command -v ninja >/dev/null; then generator="-G Ninja"; fi; \
	CC=clang CXX=clang++ cmake -S tests/fuzz -B $(FUZZ_BUILD) $$generator --log-level=NOTICE -DWERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@failed=0; for target in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$target; \
	    echo "make fuzz: $$target for $(FUZZ_SECONDS) seconds"; \
	    $(FUZZ_BUILD)/$${target}_fuzz -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_BUILD)/$$target- \
	        $(FUZZ_BUILD)/corpus/$$target tests/fuzz/corpus/$$target || failed=1; \
	done; exit $$failed

# Random console lines and kernel faults against the shell, then random and mutated
# images against hostkernel on each engine the tests have (failing images kept in
# $(BUILD)/fuzz-failures), for SECONDS seconds each.
soak: all
	@test -x $(BUILD)/tests/soak || { \
	    echo "make soak: GoogleTest was not found, so the soak runner was not built (apt-get install libgtest-dev)"; exit 1; }
	$(BUILD)/tests/soak --seconds $(SECONDS)
	@failed=0; for engine in $$(ctest --test-dir $(BUILD) -N -R '\.code_fuzz$$' | sed -n 's/.*: \(.*\)\.code_fuzz$$/\1/p'); do \
	    VESK_ENGINE=$$engine $(BUILD)/tests/code_fuzz --seconds $(SECONDS) --save $(BUILD)/fuzz-failures || failed=1; \
	done; exit $$failed

# Per-trap cost and end-to-end speed; the figures are in the README.
bench: all
	@test -x $(BUILD)/bench/trap_bench || { \
	    echo "make bench: Google Benchmark was not found, so no benchmark was built (apt-get install libbenchmark-dev)"; exit 1; }
	$(BUILD)/bench/trap_bench
	bench/e2e_bench.sh $(BUILD)

# hostkernel to PREFIX/bin, the shell image to PREFIX/lib/vesk, the demo root to
# PREFIX/share/vesk/rootfs, the man page to PREFIX/share/man/man1, bash's completion to
# PREFIX/share/bash-completion/completions, LICENSE and NEWS to PREFIX/share/doc/vesk;
# DESTDIR stages it all under another folder. The help and the man page name the
# places of PREFIX, which the configure takes.
install: all
	$(Q)DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip $(if $(Q),>/dev/null)
	@echo "install: $$(wc -l <$(INSTALLED)/installed-files) files under $(DESTDIR)$(PREFIX)/, as $(INSTALLED)/installed-files lists them"

# Takes away every file that make install put under DESTDIR and PREFIX, as its list
# share/vesk/installed-files names them, then the folders of vesk's own that are left
# empty; the folders it shares with others (bin, the man pages', ...) stay.
INSTALLED := $(DESTDIR)$(PREFIX)/share/vesk
uninstall:
	@test -f $(INSTALLED)/installed-files || { \
	    echo "make uninstall: nothing installed here ($(INSTALLED)/installed-files is not there)"; exit 1; }
	@count=$$(wc -l <$(INSTALLED)/installed-files); \
	while IFS= read -r file; do rm -f "$(DESTDIR)$$file"; done <$(INSTALLED)/installed-files; \
	echo "uninstall: $$count files taken away from $(DESTDIR)$(PREFIX)/"
	@for dir in $(DESTDIR)$(PREFIX)/lib/vesk $(INSTALLED) $(DESTDIR)$(PREFIX)/share/doc/vesk; do \
	    if [ -d "$$dir" ]; then find "$$dir" -depth -type d -empty -delete; fi; done
	@if [ -z "$(DESTDIR)" ] && command -v mandb >/dev/null; then mandb -q $(PREFIX)/share/man >/dev/null 2>&1 || true; fi

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(ASAN_BUILD) $(UBSAN_BUILD) $(FUZZ_BUILD)
