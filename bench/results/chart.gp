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
0 29.5244 20.7218 43.656 0x9a9a9a "29.5" 43.656
1 5.99131 5.85655 6.92726 0x4c72b0 "5.99" 6.92726
2 9.30874 7.65088 9.98012 0x55a868 "9.31" 9.98012
EOD
set title "upload: Gbit/s (higher is better)"
set yrange [0:*]
plot $m0 using 1:2:5 with boxes lc rgb variable, $m0 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m0 using 1:7:6 with labels offset 0,0.7
$m1 << EOD
1 1.765 1.535 1.77 0x4c72b0 "1.76" 1.77
2 1.225 1.115 1.325 0x55a868 "1.23" 1.325
EOD
set title "upload: relay CPU-s per GiB (lower is better)"
set yrange [0:*]
plot $m1 using 1:2:5 with boxes lc rgb variable, $m1 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m1 using 1:7:6 with labels offset 0,0.7
$m2 << EOD
0 82066.6 74934.8 94246.8 0x9a9a9a "82067" 94246.8
1 26468.6 26262.2 31034.8 0x4c72b0 "26469" 31034.8
2 30892.6 27567.6 30979 0x55a868 "30893" 30979
EOD
set title "rr: requests/s (higher is better)"
set yrange [0:*]
plot $m2 using 1:2:5 with boxes lc rgb variable, $m2 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m2 using 1:7:6 with labels offset 0,0.7
$m3 << EOD
0 3.13754 1.19194 4.30899 0x9a9a9a "3.14" 4.30899
1 3.8912 3.10477 3.97312 0x4c72b0 "3.89" 3.97312
2 3.02285 2.92454 3.9895 0x55a868 "3.02" 3.9895
EOD
set title "rr: p99 latency, ms (lower is better)"
set yrange [0:*]
plot $m3 using 1:2:5 with boxes lc rgb variable, $m3 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m3 using 1:7:6 with labels offset 0,0.7
$m4 << EOD
0 14412.6 14048.8 14649.6 0x9a9a9a "14413" 14649.6
1 6658.6 6475 6774.8 0x4c72b0 "6659" 6774.8
2 6919.4 6415 6973 0x55a868 "6919" 6973
EOD
set title "connrate: connections/s (higher is better)"
set yrange [0:*]
plot $m4 using 1:2:5 with boxes lc rgb variable, $m4 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m4 using 1:7:6 with labels offset 0,0.7
$m5 << EOD
1 204.848 202.22 210.347 0x4c72b0 "205" 210.347
2 192.213 190.449 208.262 0x55a868 "192" 208.262
EOD
set title "connrate: relay CPU-µs per connection (lower is better)"
set yrange [0:*]
plot $m5 using 1:2:5 with boxes lc rgb variable, $m5 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m5 using 1:7:6 with labels offset 0,0.7
$m6 << EOD
0 0.218624 0.188928 0.718848 0x9a9a9a "0.22" 0.718848
1 19.9885 16.9738 21.5613 0x4c72b0 "20.0" 21.5613
2 2.5641 0.620544 6.144 0x55a868 "2.56" 6.144
EOD
set title "mixed: new connection p50 beside the streams, ms (lower is better)"
set yrange [0:*]
plot $m6 using 1:2:5 with boxes lc rgb variable, $m6 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m6 using 1:7:6 with labels offset 0,0.7
$m7 << EOD
0 129.761 14.123 133.431 0x9a9a9a "130" 133.431
1 43.3848 41.0255 55.9677 0x4c72b0 "43.4" 55.9677
2 14.1885 7.52026 18.4156 0x55a868 "14.2" 18.4156
EOD
set title "mixed: new connection p99 beside the streams, ms (lower is better)"
set yrange [0:*]
plot $m7 using 1:2:5 with boxes lc rgb variable, $m7 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m7 using 1:7:6 with labels offset 0,0.7
$m8 << EOD
0 20.0739 17.9453 22.7203 0x9a9a9a "20.1" 22.7203
1 3.83499 3.19035 4.06028 0x4c72b0 "3.83" 4.06028
2 4.88838 4.00084 5.14266 0x55a868 "4.89" 5.14266
EOD
set title "mixed: streams' echoed Gbit/s (higher is better)"
set yrange [0:*]
plot $m8 using 1:2:5 with boxes lc rgb variable, $m8 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m8 using 1:7:6 with labels offset 0,0.7
$m9 << EOD
0 38951.1 37185.5 43018.5 0x9a9a9a "38951" 43018.5
1 21971.1 21612.7 22499.2 0x4c72b0 "21971" 22499.2
2 23057.7 21399.6 27157.1 0x55a868 "23058" 27157.1
EOD
set title "http keep-alive: requests/s (higher is better)"
set yrange [0:*]
plot $m9 using 1:2:5 with boxes lc rgb variable, $m9 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m9 using 1:7:6 with labels offset 0,0.7
$m10 << EOD
0 6.456 2.237 6.518 0x9a9a9a "6.46" 6.518
1 5.268 4.263 5.365 0x4c72b0 "5.27" 5.365
2 5.577 3.716 8.542 0x55a868 "5.58" 8.542
EOD
set title "http keep-alive: p99 latency, ms (lower is better)"
set yrange [0:*]
plot $m10 using 1:2:5 with boxes lc rgb variable, $m10 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m10 using 1:7:6 with labels offset 0,0.7
$m11 << EOD
0 17971.6 17644.4 20689.3 0x9a9a9a "17972" 20689.3
1 6289.68 5739.09 7021.33 0x4c72b0 "6290" 7021.33
2 6437.56 6398.86 7196.43 0x55a868 "6438" 7196.43
EOD
set title "http, a connection per request: requests/s (higher is better)"
set yrange [0:*]
plot $m11 using 1:2:5 with boxes lc rgb variable, $m11 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m11 using 1:7:6 with labels offset 0,0.7
$m12 << EOD
0 6.867 6.773 7.385 0x9a9a9a "6.87" 7.385
1 15.513 13.917 17.883 0x4c72b0 "15.5" 17.883
2 15.02 13.253 15.062 0x55a868 "15.0" 15.062
EOD
set title "http, a connection per request: p99, ms (lower is better)"
set yrange [0:*]
plot $m12 using 1:2:5 with boxes lc rgb variable, $m12 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m12 using 1:7:6 with labels offset 0,0.7
$m13 << EOD
1 6.818 6.798 6.83 0x4c72b0 "6.82" 6.83
2 5.636 5.634 5.646 0x55a868 "5.64" 5.646
EOD
set title "idle: KiB per connection, Pss (lower is better)"
set yrange [0:*]
plot $m13 using 1:2:5 with boxes lc rgb variable, $m13 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m13 using 1:7:6 with labels offset 0,0.7
unset multiplot
