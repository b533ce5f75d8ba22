# make run   installs what building and running need, builds the release program and starts it
# make test  installs that and the test stack, builds the dev (ASan+UBSan) tree and runs every test
# make bench installs that and the test stack, builds the release tree and runs the benchmarks
.PHONY: setup setup-run run test bench build-dev build-release build-program clean stage-log check-format

JOBS ?= $(shell nproc)
STAGE := tools/stage
# Every stage appends its time here; `make test` starts the file afresh and ends with
# tools/test-summary, which reads it with the JUnit files of the two test runs.
export QV_STAGE_LOG := $(CURDIR)/build/stages.txt

setup:
	@$(STAGE) setup tools/setup all

setup-run:
	@$(STAGE) setup tools/setup run

# The release tree with tests and benchmarks (make bench), or with the program alone (make run).
build-release: setup
	@$(STAGE) configure-release sh -c 'cmake --preset release -DQV_TESTS=ON >/dev/null'
	@$(STAGE) build-release cmake --build --preset release -j $(JOBS)

build-program: setup-run
	@$(STAGE) configure-release sh -c 'cmake --preset release -DQV_TESTS=OFF >/dev/null'
	@$(STAGE) build-release cmake --build --preset release -j $(JOBS)

build-dev: setup
	@$(STAGE) configure-dev sh -c 'cmake --preset dev -DQV_TESTS=ON >/dev/null'
	@$(STAGE) build-dev cmake --build --preset dev -j $(JOBS)

run: build-program
	@tools/run-program build/release

# The summary (build and test time of each tree, the ten slowest tests) is printed also when
# a test run fails.
test: stage-log check-format build-dev
	@$(STAGE) test-dev ctest --preset dev -j $(JOBS) --output-junit $(CURDIR)/build/junit-dev.xml || { tools/test-summary; exit 1; }
	@$(STAGE) configure-tsan sh -c 'cmake --preset tsan -DQV_TESTS=ON >/dev/null'
	@$(STAGE) build-tsan cmake --build --preset tsan -j $(JOBS)
	@$(STAGE) test-tsan tools/ctest-if-any build/tsan --preset tsan -j $(JOBS) --output-junit $(CURDIR)/build/junit-tsan.xml || { tools/test-summary; exit 1; }
	@tools/test-summary

# The first stage of make test: every C++ file as .clang-format says (tools/check-format --fix
# rewrites the ones that drifted).
check-format: setup
	@$(STAGE) check-format tools/check-format

stage-log:
	@mkdir -p build && rm -f build/junit-dev.xml build/junit-tsan.xml && : > $(QV_STAGE_LOG)

bench: build-release
	@$(STAGE) bench bench/run build/release

clean:
	rm -rf build
