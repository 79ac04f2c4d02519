# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The libraries and the test programs share precompiled headers (cmake/QvHelpers.cmake,
# tests/support): ccache caches the sources that use them only with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps deps-tests configure build run test sanitize-build sanitize fuzz-build fuzz clean

all: build

# What the build and the main job need (`make run`); the tests' peers besides (`make test`, the
# sanitizer and fuzz builds).
deps:
	@bash scripts/install-deps.sh
deps-tests:
	@bash scripts/install-deps.sh --tests

# Line tables only (-g1): backtraces, crash dumps and gdb keep file and line, and the build takes
# a third less time. DEBUG_INFO=-g gives full debug information.
DEBUG_INFO ?= -g1
# WERROR=ON (CI's normal build) makes every compiler warning an error. Unless given, a configured
# build folder keeps the value it has: `make run` after `make build WERROR=ON` would otherwise
# configure again and compile the whole tree anew.
WERROR ?= $(or $(shell sed -n 's/.*-DQV_WERROR=\([A-Z]*\).*/\1/p' $(BUILD)/.configure-args 2>/dev/null),OFF)
# A build folder configured with the same arguments is not configured again (half a second of
# every `make run`): ninja runs cmake itself when a CMakeLists.txt changes. Packages installed
# since the last configure step (`make test` after `make run` installs the tests' peers) make it
# run again, so that what the configure step looks for is found.
CONFIGURE_ARGS = -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=$(WERROR) \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG"
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ "$$(cat $(BUILD)/.configure-args 2>/dev/null)" != '$(CONFIGURE_ARGS)' ] \
	     || [ /var/lib/dpkg/status -nt $(BUILD)/.configure-args ]; then \
	  cmake $(CONFIGURE_ARGS) >/dev/null && echo '$(CONFIGURE_ARGS)' > $(BUILD)/.configure-args; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The main job: the server with its demonstration application on 127.0.0.1, the agent scanning
# FOLDER and uploading the scan, then the reports' summary (TOP largest files). Run folders live
# in $(BUILD)/run.
FOLDER ?= $(CURDIR)
TOP ?= 10
run: build
	@/usr/bin/python3 scripts/run_main.py $(BUILD) "$(FOLDER)" $(TOP)

# The tests' peers (python3 and its modules, sqlite3, ...) are Debian's, as install-deps puts
# them: a python3 of a version manager earlier in PATH has neither the same modules nor its speed.
TEST_PATH := /usr/bin:/bin:$(PATH)
# Every test gets the run's marker QV_TEST_RUN in its environment, and so every process it starts:
# afterwards scripts/test_leftovers.py lists those still running, ends them, and fails the run.
TEST_RUN = qv-test-$$$$-$$(date +%s%N)
# Most of the tests' time is waiting: on the servers, browsers and deadlines they start (the
# longest entries spend a fifth of their wall time or less on a processor), so ctest runs twice as
# many entries at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: deps-tests build
	@cd $(BUILD) && run=$(TEST_RUN); PATH="$(TEST_PATH)" QV_TEST_RUN=$$run ctest --output-on-failure -j $(TEST_JOBS); \
	  rc=$$?; /usr/bin/python3 $(CURDIR)/scripts/test_leftovers.py $$run || rc=1; \
	  /usr/bin/python3 $(CURDIR)/scripts/test_skips.py . || rc=1; exit $$rc

# -O1 with line tables only: the sanitizers' reports keep file and line, the build and the tests
# run faster than at -O0.
sanitize-build: deps-tests
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)

# intercept_tls_get_addr=0: the runtimes of GCC 12 and clang 14 guess the layout of a dynamic TLS
# block from its address, and on glibc 2.36 one block in a few hundred lands where the guess
# takes the allocator's header for glibc 2.19's and records a range that is not mapped: the leak
# check's tracer then faults at exit ("Tracer caught signal 11"). The blocks are heap chunks
# reached from the thread's static TLS, so the leak check still sees what they hold.
SANITIZER_ASAN_OPTIONS = detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
sanitize: sanitize-build
	@cd build-asan && run=$(TEST_RUN); PATH="$(TEST_PATH)" QV_TEST_RUN=$$run ASAN_OPTIONS=$(SANITIZER_ASAN_OPTIONS) \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(TEST_JOBS); \
	  rc=$$?; /usr/bin/python3 $(CURDIR)/scripts/test_leftovers.py $$run || rc=1; exit $$rc

# The fuzz programs share one time budget, FUZZ_SECONDS in all, but each runs at least
# FUZZ_MIN_SECONDS (40 programs: 200 s in all), JOBS of them at a time. Corpora are kept in
# build-fuzz/corpus/<name>.
# An allocation of FUZZ_MALLOC_MB or more fails the run: inputs are a few KiB, so such an
# allocation is a size taken from the input unchecked.
FUZZ_SECONDS ?= 120
FUZZ_MIN_SECONDS ?= 5
FUZZ_MALLOC_MB ?= 256
# Line tables only: a finding's stack keeps file, line and inlined frames, the code is the same
# as with full debug information (so are the fuzzers' rates), and the libraries, most of the
# build, compile in about 5% less time. (-O1 would save 5-30% a library more, but some programs
# then try a third fewer inputs in their seconds.)
FUZZ_FLAGS = -O2 -gline-tables-only -DNDEBUG
fuzz-build: deps-tests
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(FUZZ_FLAGS)" \
	  -DQV_FUZZ=ON -DQV_BENCH=OFF >/dev/null
	@# Only the fuzz programs and what they link: the libraries no fuzz program reaches stay unbuilt.
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_guard_probe $$(cat build-fuzz/fuzz-targets.txt)

fuzz: fuzz-build
	@printf FAULT > build-fuzz/guard-probe.in; \
	if build-fuzz/tests/fuzz_guard_probe build-fuzz/guard-probe.in > build-fuzz/guard-probe.log 2>&1 \
	   || ! grep -q "a fault was translated" build-fuzz/guard-probe.log; then \
	  tail -20 build-fuzz/guard-probe.log; echo "fuzz: a fault inside a fuzz program went unseen"; exit 1; fi; \
	echo "fuzz: the fault guard reports a translated fault"
	@bash scripts/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_MIN_SECONDS) $(FUZZ_MALLOC_MB) $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
