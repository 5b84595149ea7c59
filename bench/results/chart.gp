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
0 27.5427 24.656 34.241 0x9a9a9a "27.5" 34.241
1 6.20977 4.90382 6.74552 0x4c72b0 "6.21" 6.74552
2 8.37704 8.0327 8.95504 0x55a868 "8.38" 8.95504
EOD
set title "upload: Gbit/s (higher is better)"
set yrange [0:*]
plot $m0 using 1:2:5 with boxes lc rgb variable, $m0 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m0 using 1:7:6 with labels offset 0,0.7
$m1 << EOD
1 1.86 1.825 2.18 0x4c72b0 "1.86" 2.18
2 1.31 1.26 1.34 0x55a868 "1.31" 1.34
EOD
set title "upload: relay CPU-s per GiB (lower is better)"
set yrange [0:*]
plot $m1 using 1:2:5 with boxes lc rgb variable, $m1 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m1 using 1:7:6 with labels offset 0,0.7
$m2 << EOD
0 76807 75965.8 92614.6 0x9a9a9a "76807" 92614.6
1 24450.2 21299.8 27738.6 0x4c72b0 "24450" 27738.6
2 26955.4 25938.2 28556 0x55a868 "26955" 28556
EOD
set title "rr: requests/s (higher is better)"
set yrange [0:*]
plot $m2 using 1:2:5 with boxes lc rgb variable, $m2 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m2 using 1:7:6 with labels offset 0,0.7
$m3 << EOD
0 4.27622 1.8473 4.66944 0x9a9a9a "4.28" 4.66944
1 4.27622 3.31776 4.30899 0x4c72b0 "4.28" 4.30899
2 3.82566 3.67821 3.94035 0x55a868 "3.83" 3.94035
EOD
set title "rr: p99 latency, ms (lower is better)"
set yrange [0:*]
plot $m3 using 1:2:5 with boxes lc rgb variable, $m3 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m3 using 1:7:6 with labels offset 0,0.7
$m4 << EOD
0 14178.4 14151.2 14195.2 0x9a9a9a "14178" 14195.2
1 5601.4 5479.6 5720.8 0x4c72b0 "5601" 5720.8
2 5768 5312.8 6617.4 0x55a868 "5768" 6617.4
EOD
set title "connrate: connections/s (higher is better)"
set yrange [0:*]
plot $m4 using 1:2:5 with boxes lc rgb variable, $m4 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m4 using 1:7:6 with labels offset 0,0.7
$m5 << EOD
1 241.725 238.079 246.003 0x4c72b0 "242" 246.003
2 227.115 199.776 247.704 0x55a868 "227" 247.704
EOD
set title "connrate: relay CPU-µs per connection (lower is better)"
set yrange [0:*]
plot $m5 using 1:2:5 with boxes lc rgb variable, $m5 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m5 using 1:7:6 with labels offset 0,0.7
$m6 << EOD
0 0.25856 0.247296 0.420864 0x9a9a9a "0.26" 0.420864
1 18.4156 16.9738 21.2992 0x4c72b0 "18.4" 21.2992
2 1.98656 0.500736 5.71802 0x55a868 "1.99" 5.71802
EOD
set title "mixed: new connection p50 beside the streams, ms (lower is better)"
set yrange [0:*]
plot $m6 using 1:2:5 with boxes lc rgb variable, $m6 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m6 using 1:7:6 with labels offset 0,0.7
$m7 << EOD
0 177.734 36.8312 186.122 0x9a9a9a "178" 186.122
1 56.7542 45.482 57.0163 0x4c72b0 "56.8" 57.0163
2 17.236 5.35757 19.202 0x55a868 "17.2" 19.202
EOD
set title "mixed: new connection p99 beside the streams, ms (lower is better)"
set yrange [0:*]
plot $m7 using 1:2:5 with boxes lc rgb variable, $m7 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m7 using 1:7:6 with labels offset 0,0.7
$m8 << EOD
0 19.8956 18.3246 20.4525 0x9a9a9a "19.9" 20.4525
1 3.72173 3.45033 3.96553 0x4c72b0 "3.72" 3.96553
2 4.23735 4.1843 5.0277 0x55a868 "4.24" 5.0277
EOD
set title "mixed: streams' echoed Gbit/s (higher is better)"
set yrange [0:*]
plot $m8 using 1:2:5 with boxes lc rgb variable, $m8 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m8 using 1:7:6 with labels offset 0,0.7
$m9 << EOD
0 32187.3 32097.1 38624 0x9a9a9a "32187" 38624
1 20600.9 17588 21351.8 0x4c72b0 "20601" 21351.8
2 18440 18309 19575.5 0x55a868 "18440" 19575.5
EOD
set title "http keep-alive: requests/s (higher is better)"
set yrange [0:*]
plot $m9 using 1:2:5 with boxes lc rgb variable, $m9 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m9 using 1:7:6 with labels offset 0,0.7
$m10 << EOD
0 6.762 2.462 6.842 0x9a9a9a "6.76" 6.842
1 5.099 5.083 5.799 0x4c72b0 "5.10" 5.799
2 8.139 6.249 9.185 0x55a868 "8.14" 9.185
EOD
set title "http keep-alive: p99 latency, ms (lower is better)"
set yrange [0:*]
plot $m10 using 1:2:5 with boxes lc rgb variable, $m10 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m10 using 1:7:6 with labels offset 0,0.7
$m11 << EOD
0 16795.1 13992.5 18171.6 0x9a9a9a "16795" 18171.6
1 5342.14 5005.09 5935.86 0x4c72b0 "5342" 5935.86
2 5690.54 4927.29 5727.92 0x55a868 "5691" 5727.92
EOD
set title "http, a connection per request: requests/s (higher is better)"
set yrange [0:*]
plot $m11 using 1:2:5 with boxes lc rgb variable, $m11 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m11 using 1:7:6 with labels offset 0,0.7
$m12 << EOD
0 8.094 6.941 8.576 0x9a9a9a "8.09" 8.576
1 19.727 17.149 20.058 0x4c72b0 "19.7" 20.058
2 18.313 17.933 18.626 0x55a868 "18.3" 18.626
EOD
set title "http, a connection per request: p99, ms (lower is better)"
set yrange [0:*]
plot $m12 using 1:2:5 with boxes lc rgb variable, $m12 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m12 using 1:7:6 with labels offset 0,0.7
$m13 << EOD
1 6.838 6.832 6.962 0x4c72b0 "6.84" 6.962
2 5.65 5.636 5.658 0x55a868 "5.65" 5.658
EOD
set title "idle: KiB per connection, Pss (lower is better)"
set yrange [0:*]
plot $m13 using 1:2:5 with boxes lc rgb variable, $m13 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m13 using 1:7:6 with labels offset 0,0.7
unset multiplot
