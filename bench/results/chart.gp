set terminal pngcairo size 1900,1500 font "sans,10"
set output "chart.png"
set multiplot layout 4,4 title "TCP relay pairs on loopback (client -> A -> B -> server): medians over 3 round(s), bars show min-max"
set style fill solid 0.75 border -1
set boxwidth 0.6
set grid ytics
set key off
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set xrange [-0.6:3.6]
set xtics ("direct" 0, "haproxy" 1, "socat" 2, "qrelayd" 3)
$m0 << EOD
0 6.66226 6.49204 6.89139 0x9a9a9a "6.66"
1 2.36874 2.08583 2.85754 0x4c72b0 "2.37"
2 0.729874 0.563527 0.784611 0xdd8452 "0.73"
3 2.67172 2.37973 3.0514 0x55a868 "2.67"
EOD
set title "upload: Gbit/s (higher is better)"
plot $m0 using 1:2:5 with boxes lc rgb variable, $m0 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m0 using 1:4:6 with labels offset 0,0.7
$m1 << EOD
1 1.2 1.18 1.435 0x4c72b0 "1.20"
2 5.97 5.3675 6.0675 0xdd8452 "5.97"
3 1.3225 1.17 1.415 0x55a868 "1.32"
EOD
set title "upload: relay CPU-s per GiB (lower is better)"
plot $m1 using 1:2:5 with boxes lc rgb variable, $m1 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m1 using 1:4:6 with labels offset 0,0.7
$m2 << EOD
0 17340.8 16103.2 47777.4 0x9a9a9a "17341"
1 5439.2 5193.2 5564.4 0x4c72b0 "5439"
2 1931.4 1566.4 2597.8 0xdd8452 "1931"
3 6107.8 4971.8 9354.2 0x55a868 "6108"
EOD
set title "rr: requests/s (higher is better)"
plot $m2 using 1:2:5 with boxes lc rgb variable, $m2 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m2 using 1:4:6 with labels offset 0,0.7
$m3 << EOD
0 11.9603 5.68525 13.7953 0x9a9a9a "12.0"
1 23.9206 23.1342 24.576 0x4c72b0 "23.9"
2 106.693 80.4782 113.508 0xdd8452 "107"
3 23.6585 16.9738 24.1828 0x55a868 "23.7"
EOD
set title "rr: p99 latency, ms (lower is better)"
plot $m3 using 1:2:5 with boxes lc rgb variable, $m3 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m3 using 1:4:6 with labels offset 0,0.7
$m4 << EOD
0 7545.6 3639.8 10666 0x9a9a9a "7546"
1 1673 1008.4 2140 0x4c72b0 "1673"
2 33.6 24.8 46.4 0xdd8452 "33.6"
3 1654.6 1129.4 1826 0x55a868 "1655"
EOD
set title "connrate: connections/s (higher is better)"
plot $m4 using 1:2:5 with boxes lc rgb variable, $m4 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m4 using 1:4:6 with labels offset 0,0.7
$m5 << EOD
1 327.251 254.206 327.555 0x4c72b0 "327"
2 14285.7 13275.9 15000 0xdd8452 "14286"
3 297.503 263.508 299.014 0x55a868 "298"
EOD
set title "connrate: relay CPU-µs per connection (lower is better)"
plot $m5 using 1:2:5 with boxes lc rgb variable, $m5 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m5 using 1:4:6 with labels offset 0,0.7
$m6 << EOD
0 7.38918 4.57114 15.4993 0x9a9a9a "7.39"
1 82.0511 49.4141 100.925 0x4c72b0 "82.1"
2 81.0025 65.9292 138.936 0xdd8452 "81.0"
3 204.997 190.317 380.633 0x55a868 "205"
EOD
set title "mixed: new connection p50 beside the streams, ms (lower is better)"
plot $m6 using 1:2:5 with boxes lc rgb variable, $m6 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m6 using 1:4:6 with labels offset 0,0.7
$m7 << EOD
0 90.964 61.7349 349.176 0x9a9a9a "91.0"
1 181.928 163.054 216.531 0x4c72b0 "182"
2 192.414 122.946 232.26 0xdd8452 "192"
3 479.199 349.176 668.991 0x55a868 "479"
EOD
set title "mixed: new connection p99 beside the streams, ms (lower is better)"
plot $m7 using 1:2:5 with boxes lc rgb variable, $m7 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m7 using 1:4:6 with labels offset 0,0.7
$m8 << EOD
0 4.46417 3.01112 4.61864 0x9a9a9a "4.46"
1 1.06607 0.771174 1.20997 0x4c72b0 "1.07"
2 0.234217 0.16963 0.246846 0xdd8452 "0.23"
3 1.21913 0.84698 1.2685 0x55a868 "1.22"
EOD
set title "mixed: streams' echoed Gbit/s (higher is better)"
plot $m8 using 1:2:5 with boxes lc rgb variable, $m8 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m8 using 1:4:6 with labels offset 0,0.7
$m9 << EOD
0 7049.7 6329.07 9254.26 0x9a9a9a "7050"
1 4561.29 3020.69 4845.15 0x4c72b0 "4561"
2 1429.38 1048.76 2236.9 0xdd8452 "1429"
3 3930.29 3013.7 6585.59 0x55a868 "3930"
EOD
set title "http keep-alive: requests/s (higher is better)"
plot $m9 using 1:2:5 with boxes lc rgb variable, $m9 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m9 using 1:4:6 with labels offset 0,0.7
$m10 << EOD
0 22.652 16.641 27.944 0x9a9a9a "22.7"
1 36.416 23.804 105.367 0x4c72b0 "36.4"
2 1575.86 1325.89 2722.99 0xdd8452 "1576"
3 28.288 21.515 39.822 0x55a868 "28.3"
EOD
set title "http keep-alive: p99 latency, ms (lower is better)"
plot $m10 using 1:2:5 with boxes lc rgb variable, $m10 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m10 using 1:4:6 with labels offset 0,0.7
$m11 << EOD
0 3665.18 3395.65 4028.81 0x9a9a9a "3665"
1 1636.49 1126.31 2219.42 0x4c72b0 "1636"
2 24.8818 16.3974 28.7574 0xdd8452 "24.9"
3 1512.5 1407.85 1530.31 0x55a868 "1513"
EOD
set title "http, a connection per request: requests/s (higher is better)"
plot $m11 using 1:2:5 with boxes lc rgb variable, $m11 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m11 using 1:4:6 with labels offset 0,0.7
$m12 << EOD
0 30.205 26.789 35.753 0x9a9a9a "30.2"
1 53.952 46.371 76.493 0x4c72b0 "54.0"
2 3016.92 2467.09 3615.08 0xdd8452 "3017"
3 61.03 56.372 64.7 0x55a868 "61.0"
EOD
set title "http, a connection per request: p99, ms (lower is better)"
plot $m12 using 1:2:5 with boxes lc rgb variable, $m12 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m12 using 1:4:6 with labels offset 0,0.7
$m13 << EOD
1 6.786 6.774 6.788 0x4c72b0 "6.79"
2 123.195 123.181 123.196 0xdd8452 "123"
3 5.1165 5.109 5.118 0x55a868 "5.12"
EOD
set title "idle: KiB per connection, Pss (lower is better)"
plot $m13 using 1:2:5 with boxes lc rgb variable, $m13 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m13 using 1:4:6 with labels offset 0,0.7
unset multiplot
