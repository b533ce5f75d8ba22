# make run   installs what is missing, builds the release program and starts it
# make test  installs what is missing, builds the dev (ASan+UBSan) tree and runs every test
# make bench installs what is missing, builds the release tree and runs the benchmarks
.PHONY: setup run test bench build-dev build-release clean

JOBS ?= $(shell nproc)
STAGE := tools/stage

setup:
	@$(STAGE) setup tools/setup

build-release: setup
	@$(STAGE) configure-release sh -c 'cmake --preset release >/dev/null'
	@$(STAGE) build-release cmake --build --preset release -j $(JOBS)

build-dev: setup
	@$(STAGE) configure-dev sh -c 'cmake --preset dev >/dev/null'
	@$(STAGE) build-dev cmake --build --preset dev -j $(JOBS)

run: build-release
	@tools/run-program build/release

test: build-dev
	@$(STAGE) test-dev ctest --preset dev
	@$(STAGE) configure-tsan sh -c 'cmake --preset tsan >/dev/null'
	@$(STAGE) build-tsan cmake --build --preset tsan -j $(JOBS)
	@$(STAGE) test-tsan tools/ctest-if-any build/tsan --preset tsan

bench: build-release
	@$(STAGE) bench bench/run build/release

clean:
	rm -rf build
