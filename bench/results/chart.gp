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
0 26.0855 24.5155 26.3123 0x9a9a9a "26.1"
1 6.31452 6.18897 6.59598 0x4c72b0 "6.31"
2 2.00741 1.8972 2.01495 0xdd8452 "2.01"
3 8.60908 8.23745 9.7461 0x55a868 "8.61"
EOD
set title "upload: Gbit/s (higher is better)"
plot $m0 using 1:2:5 with boxes lc rgb variable, $m0 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m0 using 1:4:6 with labels offset 0,0.7
$m1 << EOD
1 1.6725 1.6725 1.8125 0x4c72b0 "1.67"
2 6.1725 6.105 6.59 0xdd8452 "6.17"
3 1.285 1.1825 1.4125 0x55a868 "1.29"
EOD
set title "upload: relay CPU-s per GiB (lower is better)"
plot $m1 using 1:2:5 with boxes lc rgb variable, $m1 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m1 using 1:4:6 with labels offset 0,0.7
$m2 << EOD
0 85180.7 84498.1 107582 0x9a9a9a "85181"
1 23317.4 22828.2 27721 0x4c72b0 "23317"
2 7533.1 7241.9 7881.3 0xdd8452 "7533"
3 25789.3 22960.4 28904.1 0x55a868 "25789"
EOD
set title "rr: requests/s (higher is better)"
plot $m2 using 1:2:5 with boxes lc rgb variable, $m2 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m2 using 1:4:6 with labels offset 0,0.7
$m3 << EOD
0 1093.63 808.96 1101.82 0x9a9a9a "1094"
1 4243.46 3465.22 4407.3 0x4c72b0 "4243"
2 19595.3 17760.3 25231.4 0xdd8452 "19595"
3 3907.58 3645.44 4038.66 0x55a868 "3908"
EOD
set title "rr: p99 latency, µs (lower is better)"
plot $m3 using 1:2:5 with boxes lc rgb variable, $m3 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m3 using 1:4:6 with labels offset 0,0.7
$m4 << EOD
0 14136.2 14125.8 14191.9 0x9a9a9a "14136"
1 6975.3 5186.5 7587.9 0x4c72b0 "6975"
2 130.1 127.7 130.9 0xdd8452 "130"
3 6517.8 5938.5 6773.3 0x55a868 "6518"
EOD
set title "connrate: connections/s (higher is better)"
plot $m4 using 1:2:5 with boxes lc rgb variable, $m4 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m4 using 1:4:6 with labels offset 0,0.7
$m5 << EOD
1 6.796 6.794 6.872 0x4c72b0 "6.80"
2 122.941 118.944 122.944 0xdd8452 "123"
3 5.546 5.542 5.556 0x55a868 "5.55"
EOD
set title "idle: KiB per connection, Pss (lower is better)"
plot $m5 using 1:2:5 with boxes lc rgb variable, $m5 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m5 using 1:4:6 with labels offset 0,0.7
unset multiplot
