#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QtGlobal>

#include <algorithm>
#include <functional>
#include <utility>

// The sanitizer build checks every memory access and runs several times slower: its benchmarks
// take smaller sizes, so that each function stays within QTest's time limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif
#else
constexpr bool sanitizedBuild = false;
#endif

// One operation to time, after an untimed preparation.
struct Timed {
    std::function<void()> prepare;
    std::function<void()> run;
};

// Medians, in milliseconds, of two operations timed in turns, so that a change
// in the machine's load weighs on both alike.
inline std::pair<double, double> medianMs(int runs, const Timed& first, const Timed& second)
{
    QList<double> firstTimes;
    QList<double> secondTimes;
    for (int i = 0; i < runs; ++i) {
        for (const auto& [timed, times] : {std::pair{&first, &firstTimes}, std::pair{&second, &secondTimes}}) {
            timed->prepare();
            QElapsedTimer timer;
            timer.start();
            timed->run();
            times->append(double(timer.nsecsElapsed()) / 1e6);
        }
    }
    std::sort(firstTimes.begin(), firstTimes.end());
    std::sort(secondTimes.begin(), secondTimes.end());
    return {firstTimes.at(runs / 2), secondTimes.at(runs / 2)};
}

// 10,000 stored rows always; 100,000 as well when VELMOR_BENCHMARK_LARGE is set.
inline QList<int> benchmarkStoreSizes()
{
    QList<int> sizes{10000};
    if (qEnvironmentVariableIsSet("VELMOR_BENCHMARK_LARGE"))
        sizes << 100000;
    return sizes;
}
