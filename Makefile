# Entry points. `make run` builds and starts Kiv; `make test` builds and runs every test.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test test-unit test-integration build-asan test-asan test-repeat test-repeat-asan bench release-to-paste memory-day idle-cost clipboard-bench screenshots clean

deps:
	@tools/setup-debian.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/kiv

test: build
	@tools/check-layers.py
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE integration
	@cd $(BUILD) && ../tools/with-test-services.sh ctest --output-on-failure -L integration

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DKIV_SANITIZE=ON -DKIV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS) -LE integration
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ../tools/with-test-services.sh ctest --output-on-failure -L integration

# Flake hunt: the integration tests N times in a row; LOAD=1 keeps every core busy meanwhile,
# LOAD=2 twice over; LOADKIND=work makes that load use memory and the disk too, like a build beside
# the suite (LOAD=3 LOADKIND=work: three stress-ng workers per core); CPUS=0,1 pins the suite to
# those cores; TESTS=regex runs only the matching tests. Every failure is reported with its test name.
N ?= 20
test-repeat: build
	@LOAD=$(LOAD) LOADKIND=$(LOADKIND) CPUS=$(CPUS) TESTS='$(TESTS)' tools/repeat-tests.sh $(BUILD) $(N)

test-repeat-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=0 LOAD=$(LOAD) LOADKIND=$(LOADKIND) CPUS=$(CPUS) TESTS='$(TESTS)' tools/repeat-tests.sh $(ASAN_BUILD) $(N)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# Key release to the text in a field, in the real kiv on the private test desktop (tiny.en shape;
# 1, 4 and 8 cores). ROUNDS=n sets the number of timed rounds.
ROUNDS ?= 5
release-to-paste: build
	@tools/with-test-services.sh $(BUILD)/tools/kiv-release-to-paste --rounds $(ROUNDS)

# A working day: 200 dictations over a fresh three-format copy each, in the real kiv on the private
# test desktop, with kiv's resident memory every 25 dictations.
memory-day: build
	@tools/with-test-services.sh $(BUILD)/tools/kiv-release-to-paste --memory 200 --seconds 1

# Kiv's X11 keeper against `xclip -i` serving a 32 MiB item to `xclip -o`: time and memory, and their ratios.
clipboard-bench: build
	@tools/with-test-services.sh tools/clipboard_serve/clipboard-serve-bench.py $(BUILD)/src/kiv $(ROUNDS)

# Processor ticks of the real kiv over 10 s in states a user leaves it in (the card waiting, the
# guide's animated pages, Settings with its card preview, a held dictation), on the private test desktop.
idle-cost: build
	@tools/with-test-services.sh $(BUILD)/tools/kiv-idle-cost

# PNGs of every state of the dictation card, light and dark, for review.
screenshots: build
	@$(BUILD)/tools/kiv-screenshots $(BUILD)/screenshots
	@tools/with-test-services.sh $(BUILD)/tools/kiv-app-screenshots $(BUILD)/screenshots/app

# Installing: the Debian package of this build (kiv_<version>_<arch>.deb in the build folder).
# `cmake --install $(BUILD)` installs under /usr/local instead.
.PHONY: deb
deb: build
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
