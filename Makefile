# The two commands a user needs: `make run ARGS="..."` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
# `make install` installs under $(PREFIX) inside $(DESTDIR).
PREFIX ?= /usr/local
DESTDIR ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
TSAN_BUILD ?= build-tsan
# The sanitizer builds use clang and its runtimes.
CLANG_DEPS := clang libclang-rt-dev

.PHONY: all deps build run test install package fuzz tsan format format-check clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DQR_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The daemon drops root for "nobody" before it opens its log file in its
# working directory, so it runs in a folder that user can write.
run: build
	mkdir -p $(BUILD)/run && chmod 1777 $(BUILD)/run
	cd $(BUILD)/run && ../qrelayd $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 2

install: deps
	cmake -S . -B $(BUILD) -DQR_WERROR=$(WERROR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target qrelayd qr_docs
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# The Debian package installs under /usr; the .deb lands in $(BUILD).
package: deps
	cmake -S . -B $(BUILD) -DQR_WERROR=$(WERROR) -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target qrelayd qr_docs
	cd $(BUILD) && cpack -G DEB

# Builds the libFuzzer targets and runs each for FUZZ_SECONDS (see fuzz/run).
fuzz:
	@scripts/install-deps $(CLANG_DEPS)
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DQR_FUZZ=ON -DQR_BENCH=OFF \
	  -DQR_WERROR=$(WERROR) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The unit and end-to-end tests under ThreadSanitizer.
tsan:
	@scripts/install-deps $(CLANG_DEPS)
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DQR_TSAN=ON -DQR_BENCH=OFF \
	  -DQR_WERROR=$(WERROR) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j 2

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
