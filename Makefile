# The two commands a user needs: `make run ARGS="..."` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
# `make install` installs under $(PREFIX) inside $(DESTDIR).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test install package format format-check clean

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

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
