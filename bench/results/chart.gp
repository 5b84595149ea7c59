set terminal pngcairo size 1500,850 font "sans,10"
set output "/work/main/bench/results/chart.png"
set multiplot layout 2,3 title "TCP relay pairs on loopback (client -> A -> B -> server): medians over 3 round(s), bars show min-max"
set style fill solid 0.75 border -1
set boxwidth 0.6
set grid ytics
set key off
set yrange [0:*]
set xrange [-0.6:3.6]
set xtics ("direct" 0, "haproxy" 1, "socat" 2, "qrelayd" 3)
$m0 << EOD
0 27.9529 25.1723 37.6085 0x9a9a9a "28.0"
1 5.74328 5.71693 6.02488 0x4c72b0 "5.74"
2 1.94494 1.82306 1.98333 0xdd8452 "1.94"
3 8.98484 8.40607 10.2348 0x55a868 "8.98"
EOD
set title "upload: Gbit/s (higher is better)"
plot $m0 using 1:2:5 with boxes lc rgb variable, $m0 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m0 using 1:4:6 with labels offset 0,0.7
$m1 << EOD
1 1.7525 1.7075 1.8025 0x4c72b0 "1.75"
2 6.36 6.0625 6.8375 0xdd8452 "6.36"
3 1.3175 1.1275 1.3775 0x55a868 "1.32"
EOD
set title "upload: relay CPU-s per GiB (lower is better)"
plot $m1 using 1:2:5 with boxes lc rgb variable, $m1 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m1 using 1:4:6 with labels offset 0,0.7
$m2 << EOD
0 87263.1 79568.6 109372 0x9a9a9a "87263"
1 23582.4 21781.3 27493 0x4c72b0 "23582"
2 6770.1 6203.4 7700.8 0xdd8452 "6770"
3 25037.2 22384.8 29752.4 0x55a868 "25037"
EOD
set title "rr: requests/s (higher is better)"
plot $m2 using 1:2:5 with boxes lc rgb variable, $m2 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m2 using 1:4:6 with labels offset 0,0.7
$m3 << EOD
0 1085.44 833.536 1093.63 0x9a9a9a "1085"
1 4210.69 3497.98 4341.76 0x4c72b0 "4211"
2 19071 17104.9 20643.8 0xdd8452 "19071"
3 3825.66 3153.92 3923.97 0x55a868 "3826"
EOD
set title "rr: p99 latency, µs (lower is better)"
plot $m3 using 1:2:5 with boxes lc rgb variable, $m3 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m3 using 1:4:6 with labels offset 0,0.7
$m4 << EOD
0 14141.4 14114.9 14169.1 0x9a9a9a "14141"
1 6429.9 5483.3 6465.7 0x4c72b0 "6430"
2 117.5 113.5 125.5 0xdd8452 "118"
3 5356 4663.4 6037.8 0x55a868 "5356"
EOD
set title "connrate: connections/s (higher is better)"
plot $m4 using 1:2:5 with boxes lc rgb variable, $m4 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m4 using 1:4:6 with labels offset 0,0.7
$m5 << EOD
1 6.834 6.756 6.868 0x4c72b0 "6.83"
2 118.941 118.941 126.946 0xdd8452 "119"
3 9.3145 9.306 9.318 0x55a868 "9.31"
EOD
set title "idle: KiB per connection, Pss (lower is better)"
plot $m5 using 1:2:5 with boxes lc rgb variable, $m5 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m5 using 1:4:6 with labels offset 0,0.7
unset multiplot
