set terminal pngcairo size 1900,1500 font "sans,10"
set output "chart.png"
set multiplot layout 4,4 title "TCP relay pairs on loopback (client -> A -> B -> server): medians over 3 round(s), bars show min-max"
set style fill solid 0.75 border -1
set boxwidth 0.6
set grid ytics
set key off
set offsets 0, 0, graph 0.12, 0
set xrange [-0.6:3.6]
set xtics ("direct" 0, "haproxy" 1, "socat" 2, "qrelayd" 3)
$m0 << EOD
0 9.93237 7.17416 11.7579 0x9a9a9a "9.93" 11.7579
1 2.8803 2.13705 2.98364 0x4c72b0 "2.88" 2.98364
2 0.622118 0.619969 0.637695 0xdd8452 "0.62" 0.637695
3 2.65237 1.79631 2.92421 0x55a868 "2.65" 2.92421
EOD
set title "upload: Gbit/s (higher is better)"
set yrange [0:*]
plot $m0 using 1:2:5 with boxes lc rgb variable, $m0 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m0 using 1:7:6 with labels offset 0,0.7
$m1 << EOD
1 1.435 1.34 1.47 0x4c72b0 "1.43" 1.47
2 5.79 5.72 6.445 0xdd8452 "5.79" 6.445
3 1.36 1.335 1.825 0x55a868 "1.36" 1.825
EOD
set title "upload: relay CPU-s per GiB (lower is better)"
set yrange [0:*]
plot $m1 using 1:2:5 with boxes lc rgb variable, $m1 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m1 using 1:7:6 with labels offset 0,0.7
$m2 << EOD
0 20903 18047.6 27573 0x9a9a9a "20903" 27573
1 6329.6 6140.8 9168 0x4c72b0 "6330" 9168
2 2725 1996.6 3187.8 0xdd8452 "2725" 3187.8
3 6728.2 6334.2 7936.2 0x55a868 "6728" 7936.2
EOD
set title "rr: requests/s (higher is better)"
set yrange [0:*]
plot $m2 using 1:2:5 with boxes lc rgb variable, $m2 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m2 using 1:7:6 with labels offset 0,0.7
$m3 << EOD
0 12.0259 8.27392 17.4981 0x9a9a9a "12.0" 17.4981
1 20.7749 14.7784 21.2992 0x4c72b0 "20.8" 21.2992
2 82.0511 71.5653 92.5368 0xdd8452 "82.1" 92.5368
3 18.9399 16.6789 20.6438 0x55a868 "18.9" 20.6438
EOD
set title "rr: p99 latency, ms (lower is better)"
set yrange [0:*]
plot $m3 using 1:2:5 with boxes lc rgb variable, $m3 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m3 using 1:7:6 with labels offset 0,0.7
$m4 << EOD
0 5092 4511.6 6620.2 0x9a9a9a "5092" 6620.2
1 1417 1294.4 1547.8 0x4c72b0 "1417" 1547.8
2 29.8 27.8 41.2 0xdd8452 "29.8" 41.2
3 1402.4 1376 1751 0x55a868 "1402" 1751
EOD
set title "connrate: connections/s (higher is better)"
set yrange [0:*]
plot $m4 using 1:2:5 with boxes lc rgb variable, $m4 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m4 using 1:7:6 with labels offset 0,0.7
$m5 << EOD
1 317.572 292.027 327.565 0x4c72b0 "318" 327.565
2 524.104 524.104 524.104 0xdd8452 "16763 (off scale)" 445.488
3 306.686 233.01 312.322 0x55a868 "307" 312.322
EOD
set title "connrate: relay CPU-µs per connection (lower is better)"
set yrange [0:524.104]
plot $m5 using 1:2:5 with boxes lc rgb variable, $m5 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m5 using 1:7:6 with labels offset 0,0.7
$m6 << EOD
0 6.11123 3.10477 7.81517 0x9a9a9a "6.11" 7.81517
1 73.1382 59.3756 77.8568 0x4c72b0 "73.1" 77.8568
2 99.8769 84.1482 100.401 0xdd8452 "99.9" 100.401
3 257.425 238.551 266.863 0x55a868 "257" 266.863
EOD
set title "mixed: new connection p50 beside the streams, ms (lower is better)"
set yrange [0:*]
plot $m6 using 1:2:5 with boxes lc rgb variable, $m6 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m6 using 1:7:6 with labels offset 0,0.7
$m7 << EOD
0 125.043 98.304 227.017 0x9a9a9a "125" 227.017
1 188.219 155.714 209.191 0x4c72b0 "188" 209.191
2 209.191 153.616 251.134 0xdd8452 "209" 251.134
3 426.77 376.439 472.908 0x55a868 "427" 472.908
EOD
set title "mixed: new connection p99 beside the streams, ms (lower is better)"
set yrange [0:*]
plot $m7 using 1:2:5 with boxes lc rgb variable, $m7 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m7 using 1:7:6 with labels offset 0,0.7
$m8 << EOD
0 4.32517 3.90477 4.52651 0x9a9a9a "4.33" 4.52651
1 1.21147 0.979643 1.24815 0x4c72b0 "1.21" 1.24815
2 0.254526 0.226986 0.270682 0xdd8452 "0.25" 0.270682
3 1.21993 1.18918 1.41281 0x55a868 "1.22" 1.41281
EOD
set title "mixed: streams' echoed Gbit/s (higher is better)"
set yrange [0:*]
plot $m8 using 1:2:5 with boxes lc rgb variable, $m8 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m8 using 1:7:6 with labels offset 0,0.7
$m9 << EOD
0 8507.9 7302.47 10547.7 0x9a9a9a "8508" 10547.7
1 6094.5 4513.45 6708.42 0x4c72b0 "6094" 6708.42
2 1864.67 1548.71 2091.86 0xdd8452 "1865" 2091.86
3 5817.87 5627.79 6659.72 0x55a868 "5818" 6659.72
EOD
set title "http keep-alive: requests/s (higher is better)"
set yrange [0:*]
plot $m9 using 1:2:5 with boxes lc rgb variable, $m9 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m9 using 1:7:6 with labels offset 0,0.7
$m10 << EOD
0 18.792 18.037 20.384 0x9a9a9a "18.8" 20.384
1 18.952 18.755 23.906 0x4c72b0 "19.0" 23.906
2 137.235 137.235 137.235 0xdd8452 "1231 (off scale)" 116.65
3 26.355 20.004 85.772 0x55a868 "26.4" 85.772
EOD
set title "http keep-alive: p99 latency, ms (lower is better)"
set yrange [0:137.235]
plot $m10 using 1:2:5 with boxes lc rgb variable, $m10 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m10 using 1:7:6 with labels offset 0,0.7
$m11 << EOD
0 4628.37 4596.46 7081.36 0x9a9a9a "4628" 7081.36
1 1894.62 1575.11 2044.99 0x4c72b0 "1895" 2044.99
2 28.6416 24.2998 38.5614 0xdd8452 "28.6" 38.5614
3 2409.41 1822.93 2466.52 0x55a868 "2409" 2466.52
EOD
set title "http, a connection per request: requests/s (higher is better)"
set yrange [0:*]
plot $m11 using 1:2:5 with boxes lc rgb variable, $m11 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m11 using 1:7:6 with labels offset 0,0.7
$m12 << EOD
0 20.862 16.551 23.194 0x9a9a9a "20.9" 23.194
1 56.57 43.72 79.229 0x4c72b0 "56.6" 79.229
2 126.766 126.766 126.766 0xdd8452 "2390 (off scale)" 107.751
3 43.608 38.8 51.867 0x55a868 "43.6" 51.867
EOD
set title "http, a connection per request: p99, ms (lower is better)"
set yrange [0:126.766]
plot $m12 using 1:2:5 with boxes lc rgb variable, $m12 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m12 using 1:7:6 with labels offset 0,0.7
$m13 << EOD
1 6.7775 6.739 6.793 0x4c72b0 "6.78" 6.793
2 10.8688 10.8688 10.8688 0xdd8452 "119 (off scale)" 9.23848
3 5.117 5.111 5.1265 0x55a868 "5.12" 5.1265
EOD
set title "idle: KiB per connection, Pss (lower is better)"
set yrange [0:10.8688]
plot $m13 using 1:2:5 with boxes lc rgb variable, $m13 using 1:2:3:4 with yerrorbars lc rgb "black" pt 0, $m13 using 1:7:6 with labels offset 0,0.7
unset multiplot
