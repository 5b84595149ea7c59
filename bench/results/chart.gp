set terminal pngcairo size 1900,1500 font "sans,10"
set output "/work/main/bench/results/chart.png"
set multiplot layout 4,4 title "TCP relay pairs on loopback (client -> A -> B -> server): medians over 3 round(s), bars show min-max"
set style fill solid 0.75 border -1
set boxwidth 0.6
set grid ytics
set key off
set offsets 0, 0, graph 0.12, 0
set xrange [-0.6:2.6]
set xtics ("direct" 0, "haproxy" 1, "qrelayd" 2)
$m0 << EOD
0 34.9004 26.5435 40.923 0x9a9a9a "34.9" 40.923
1 6.25951 6.13461 6.76029 0x4c72b0 "6.26" 6.76029
2 9.0739 8.7707 9.48016 0x55a868 "9.07" 9.48016
EOD
set title "upload: Gbit/s (higher is better)"
set yrange [0:*]
plot $m0 using 1:2:5 with boxes lc rgb variable, $m0 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m0 using 1:7:6 with labels offset 0,0.7
$m1 << EOD
1 1.725 1.6 1.79 0x4c72b0 "1.72" 1.79
2 1.13 1.095 1.195 0x55a868 "1.13" 1.195
EOD
set title "upload: relay CPU-s per GiB (lower is better)"
set yrange [0:*]
plot $m1 using 1:2:5 with boxes lc rgb variable, $m1 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m1 using 1:7:6 with labels offset 0,0.7
$m2 << EOD
0 102453 93115.4 108534 0x9a9a9a "102453" 108534
1 27144.8 24545.8 29440.2 0x4c72b0 "27145" 29440.2
2 29206.6 28037.8 30879.2 0x55a868 "29207" 30879.2
EOD
set title "rr: requests/s (higher is better)"
set yrange [0:*]
plot $m2 using 1:2:5 with boxes lc rgb variable, $m2 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m2 using 1:7:6 with labels offset 0,0.7
$m3 << EOD
0 4.30899 4.24346 4.30899 0x9a9a9a "4.31" 4.30899
1 3.7929 3.072 4.47283 0x4c72b0 "3.79" 4.47283
2 3.49798 3.13754 3.5799 0x55a868 "3.50" 3.5799
EOD
set title "rr: p99 latency, ms (lower is better)"
set yrange [0:*]
plot $m3 using 1:2:5 with boxes lc rgb variable, $m3 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m3 using 1:7:6 with labels offset 0,0.7
$m4 << EOD
0 14274.8 14126.6 17183.2 0x9a9a9a "14275" 17183.2
1 6110 5310.2 6581.4 0x4c72b0 "6110" 6581.4
2 6777 5871.2 7218 0x55a868 "6777" 7218
EOD
set title "connrate: connections/s (higher is better)"
set yrange [0:*]
plot $m4 using 1:2:5 with boxes lc rgb variable, $m4 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m4 using 1:7:6 with labels offset 0,0.7
$m5 << EOD
1 226.187 207.555 249.708 0x4c72b0 "226" 249.708
2 192.711 181.491 221.42 0x55a868 "193" 221.42
EOD
set title "connrate: relay CPU-µs per connection (lower is better)"
set yrange [0:*]
plot $m5 using 1:2:5 with boxes lc rgb variable, $m5 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m5 using 1:7:6 with labels offset 0,0.7
$m6 << EOD
0 0.224768 0.199168 2.53133 0x9a9a9a "0.22" 2.53133
1 4.05012 4.05012 4.05012 0x4c72b0 "18.4 (off scale)" 3.44261
2 1.78995 0.530432 2.01933 0x55a868 "1.79" 2.01933
EOD
set title "mixed: new connection p50 beside the streams, ms (lower is better)"
set yrange [0:4.05012]
plot $m6 using 1:2:5 with boxes lc rgb variable, $m6 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m6 using 1:7:6 with labels offset 0,0.7
$m7 << EOD
0 96.7311 9.14227 235.405 0x9a9a9a "96.7" 235.405
1 45.7441 44.4334 46.5306 0x4c72b0 "45.7" 46.5306
2 17.367 7.38918 17.4981 0x55a868 "17.4" 17.4981
EOD
set title "mixed: new connection p99 beside the streams, ms (lower is better)"
set yrange [0:*]
plot $m7 using 1:2:5 with boxes lc rgb variable, $m7 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m7 using 1:7:6 with labels offset 0,0.7
$m8 << EOD
0 16.8947 16.0038 17.3641 0x9a9a9a "16.9" 17.3641
1 3.41023 3.24575 3.6537 0x4c72b0 "3.41" 3.6537
2 4.26586 3.82888 4.27436 0x55a868 "4.27" 4.27436
EOD
set title "mixed: streams' echoed Gbit/s (higher is better)"
set yrange [0:*]
plot $m8 using 1:2:5 with boxes lc rgb variable, $m8 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m8 using 1:7:6 with labels offset 0,0.7
$m9 << EOD
0 33048.1 32432.4 33672.3 0x9a9a9a "33048" 33672.3
1 18263.6 15381.2 21524.5 0x4c72b0 "18264" 21524.5
2 18067.9 15626 20012.3 0x55a868 "18068" 20012.3
EOD
set title "http keep-alive: requests/s (higher is better)"
set yrange [0:*]
plot $m9 using 1:2:5 with boxes lc rgb variable, $m9 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m9 using 1:7:6 with labels offset 0,0.7
$m10 << EOD
0 4.985 4.946 6.277 0x9a9a9a "4.99" 6.277
1 6.211 4.727 6.969 0x4c72b0 "6.21" 6.969
2 6.943 5.753 7.349 0x55a868 "6.94" 7.349
EOD
set title "http keep-alive: p99 latency, ms (lower is better)"
set yrange [0:*]
plot $m10 using 1:2:5 with boxes lc rgb variable, $m10 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m10 using 1:7:6 with labels offset 0,0.7
$m11 << EOD
0 17829.9 16694.1 18270.2 0x9a9a9a "17830" 18270.2
1 6182.6 5439.8 6616.58 0x4c72b0 "6183" 6616.58
2 6679.32 5735.47 7094.92 0x55a868 "6679" 7094.92
EOD
set title "http, a connection per request: requests/s (higher is better)"
set yrange [0:*]
plot $m11 using 1:2:5 with boxes lc rgb variable, $m11 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m11 using 1:7:6 with labels offset 0,0.7
$m12 << EOD
0 7.235 6.595 7.242 0x9a9a9a "7.24" 7.242
1 17.85 14.317 19.08 0x4c72b0 "17.9" 19.08
2 14.278 13.129 16.34 0x55a868 "14.3" 16.34
EOD
set title "http, a connection per request: p99, ms (lower is better)"
set yrange [0:*]
plot $m12 using 1:2:5 with boxes lc rgb variable, $m12 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m12 using 1:7:6 with labels offset 0,0.7
$m13 << EOD
1 6.9 6.808 6.918 0x4c72b0 "6.90" 6.918
2 5.628 5.628 5.66 0x55a868 "5.63" 5.66
EOD
set title "idle: KiB per connection, Pss (lower is better)"
set yrange [0:*]
plot $m13 using 1:2:5 with boxes lc rgb variable, $m13 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m13 using 1:7:6 with labels offset 0,0.7
unset multiplot
